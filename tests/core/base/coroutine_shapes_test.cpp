// The shapes of co_await expression that the program writes everywhere, built by the compiler in use: every
// object made inside the expression (a temporary awaiter, a lambda and what it captures, a std::function
// made from one, an argument) is destroyed once, and none is used after its destruction.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QTimer>
#include <coroutine>
#include <functional>
#include <set>

#include "support/await.h"

namespace {

// Every Tracked object alive, by address, with what went wrong with them.
struct Lives {
    std::set<const void*> alive;
    int made = 0;
    int destroyedTwice = 0;
    int usedDead = 0;
};
Lives lives;

// A value with a destructor of its own that notices a second destruction, and a use after the first,
// without touching freed memory.
class Tracked {
public:
    explicit Tracked(int value) : value_(value) { born(); }
    Tracked(const Tracked& other) : value_(other.get()) { born(); }
    Tracked(Tracked&& other) noexcept : value_(other.get()) { born(); }
    Tracked& operator=(const Tracked&) = delete;
    ~Tracked() {
        if (lives.alive.erase(this) == 0) ++lives.destroyedTwice;
    }
    int get() const {
        if (lives.alive.count(this) == 0) ++lives.usedDead;
        return value_;
    }

private:
    void born() {
        lives.alive.insert(this);
        ++lives.made;
    }
    int value_;
};

// Resumes its caller from the event loop, as the program's network and worker awaits do.
QCoro::Task<> nextTurn() {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
}

QCoro::Task<int> takeValue(Tracked tracked) {
    co_await nextTurn();
    co_return tracked.get();
}

QCoro::Task<int> takeReference(const Tracked& tracked) {
    co_await nextTurn();
    co_return tracked.get();
}

template <class Job>
QCoro::Task<int> runLater(Job job) {
    co_await nextTurn();
    co_return job();
}

QCoro::Task<int> runFunctionLater(std::function<int()> job) {
    co_await nextTurn();
    co_return job();
}

// An awaiter that carries a value with a destructor, resumed from the event loop.
struct CarryingAwaiter {
    Tracked carried;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) const {
        QTimer::singleShot(1, [waiting] { waiting.resume(); });
    }
    int await_resume() const { return carried.get(); }
};

struct Shape {
    const char* name;
    QCoro::Task<int> (*run)();
    int expected;
};

const Shape kShapes[] = {
    {"a temporary argument taken by value",
     []() -> QCoro::Task<int> { co_return co_await takeValue(Tracked{1}); }, 1},
    {"a temporary argument taken by reference",
     []() -> QCoro::Task<int> {
         const int value = co_await takeReference(Tracked{2});
         co_return value;
     },
     2},
    {"a temporary awaiter carrying a value",
     []() -> QCoro::Task<int> {
         const int value = co_await CarryingAwaiter{Tracked{3}};
         co_return value;
     },
     3},
    {"co_return of an awaited temporary awaiter",
     []() -> QCoro::Task<int> { co_return co_await CarryingAwaiter{Tracked{4}}; }, 4},
    {"a lambda with a copied capture",
     []() -> QCoro::Task<int> {
         const Tracked kept{5};
         const int value = co_await runLater([kept] { return kept.get(); });
         co_return value;
     },
     5},
    {"a lambda with an init-capture",
     []() -> QCoro::Task<int> { co_return co_await runLater([made = Tracked{6}] { return made.get(); }); },
     6},
    {"a lambda converted to a std::function argument",
     []() -> QCoro::Task<int> {
         const Tracked kept{7};
         const int value = co_await runFunctionLater([kept] { return kept.get(); });
         co_return value;
     },
     7},
    {"two awaits with temporaries in one expression",
     []() -> QCoro::Task<int> {
         const int value =
             co_await takeValue(Tracked{8}) + co_await runLater([made = Tracked{9}] { return made.get(); });
         co_return value;
     },
     17},
};

TEST(CoroutineShapes, EveryObjectOfAnAwaitedExpressionIsDestroyedOnceAndNeverUsedDead) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        lives = Lives{};
        EXPECT_EQ(test::await(shape.run()), shape.expected);
        EXPECT_GT(lives.made, 0);
        EXPECT_EQ(lives.destroyedTwice, 0);
        EXPECT_EQ(lives.usedDead, 0);
        EXPECT_TRUE(lives.alive.empty()) << lives.alive.size() << " never destroyed";
    }
}

}  // namespace
