// The chat list of a very busy account: 5,000 chats (people, some with several chats, groups with members,
// pinned, archived, hidden and request chats). Timed: building the rows of the whole list (threads view
// on, and cut into sections), and filtering it by a name query. Each should stay well under 20 ms.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <string>

#include "core/chat/chat_list.h"

namespace {

// Times ChatListContents turning a fixed set of chats into rows, with no store, session or screen
// behind it. chatRow derives each chat from its index, so runs are repeatable, and manyChats
// builds the set before the timed loop starts. The benchmarks differ in the preferences and search
// state they pass, and each reports its row count beside its time.
constexpr int kChats = 5'000;

// Neighbouring indexes land in different months, so the chats do not arrive in date order. Index
// 100 gives 2026-05-17T04:40. Days stop at 28 to be valid in every month, and the pattern repeats
// after 840 indexes, so many chats share a time.
std::string timeOf(int i) {
    char at[40];
    std::snprintf(at, sizeof at, "2026-%02d-%02dT%02d:%02d:00.000Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    return at;
}

// The flags use different divisors so that they also meet: chat 650 is both pinned and archived.
// Every ninth chat has a last text but no last time, which covers chats without a date.
Json chatRow(int i) {
    Json local{{"last_text", "See you tomorrow at the station " + std::to_string(i)}, {"unread", i % 4}};
    if (i % 9 != 0) local["last_at"] = timeOf(i);
    if (i % 50 == 0) local["pinned"] = true;
    if (i % 13 == 0) local["archived"] = true;
    if (i % 97 == 0) local["vault"] = true;
    Json chat{{"id", 10'000 + i}, {"member_count", 2}, {"local", local}};
    if (i % 3 == 0) {
        chat["type"] = "group";
        chat["title"] = "Weekend hikers Ümlaut " + std::to_string(i);
        Json members = Json::array();
        for (int m = 0; m < 6; ++m)
            members.push_back(Json{{"member_id", m},
                                   {"user_id", 500 + (i + m) % 900},
                                   {"username", "member" + std::to_string((i + m) % 900)},
                                   {"display_name", "Mémber " + std::to_string((i + m) % 900)},
                                   {"role", "member"}});
        chat["members"] = members;
        if (i % 30 == 0) chat["announce"] = true;
    } else {
        chat["type"] = "direct";
        // Every fifth person has two chats.
        const int person = i % 5 == 0 ? i - 1 : i;
        // Chat 5 takes person 4, whose own chat 4 is direct too, so the two share user 100,004.
        // Chat 10 takes person 9, but chat 9 is a group, so that person has one direct chat.
        chat["other"] = Json{{"user_id", 100'000 + person},
                             {"username", "person." + std::to_string(person)},
                             {"display_name", "Person Número " + std::to_string(person)}};
        // Multiples of 211 that also divide by 3, such as 633, became groups above and are not
        // requests.
        if (i % 211 == 0) chat["request"] = true;
    }
    return chat;
}

QList<ChatInfo> manyChats() {
    QList<ChatInfo> chats;
    for (int i = 0; i < kChats; ++i) chats.append(ChatInfo(chatRow(i)));
    return chats;
}

void report(benchmark::State& state, qsizetype rows) {
    state.counters["rows"] = double(rows);
}

void build_rows_threads(benchmark::State& state) {
    const QList<ChatInfo> chats = manyChats();
    ChatListPrefs prefs;
    prefs.threadsView = true;
    qsizetype rows = 0;
    // The contents are built anew in each pass, and the row count is read before the temporary
    // goes away.
    for (auto _ : state) rows = ChatListContents(chats, prefs, {}).rows().size();
    report(state, rows);
}
BENCHMARK(build_rows_threads)->Unit(benchmark::kMillisecond);

void build_rows_sections(benchmark::State& state) {
    const QList<ChatInfo> chats = manyChats();
    ChatListPrefs prefs;
    prefs.threadsView = true;
    prefs.groupByType = true;
    qsizetype rows = 0;
    for (auto _ : state) rows = ChatListContents(chats, prefs, {}).rows().size();
    report(state, rows);
}
BENCHMARK(build_rows_sections)->Unit(benchmark::kMillisecond);

void filter_by_query(benchmark::State& state) {
    const QList<ChatInfo> chats = manyChats();
    ChatListPrefs prefs;
    prefs.threadsView = true;
    ChatListState search;
    search.searching = true;
    // The names are spelled "Número", so a plain comparison of characters would match none of
    // them; the row count shows whether the accent was ignored.
    search.query = QStringLiteral("Numero 12");
    qsizetype rows = 0;
    for (auto _ : state) rows = ChatListContents(chats, prefs, search).rows().size();
    report(state, rows);
}
BENCHMARK(filter_by_query)->Unit(benchmark::kMillisecond);

void filter_by_query_no_match(benchmark::State& state) {
    const QList<ChatInfo> chats = manyChats();
    ChatListState search;
    search.searching = true;
    // No name, title or text made above contains this. The preferences stay at their defaults, so
    // a gap to the matching query's time need not come from the query alone.
    search.query = QStringLiteral("zzz nobody");
    qsizetype rows = 0;
    for (auto _ : state) rows = ChatListContents(chats, {}, search).rows().size();
    report(state, rows);
}
BENCHMARK(filter_by_query_no_match)->Unit(benchmark::kMillisecond);

}  // namespace

// Nothing is drawn here, so a core application is enough and no display is needed.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
