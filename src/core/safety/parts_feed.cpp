/*
 * Collects the parts of one recording from the server and from disk into a single keyed map.
 * poll() asks for pages from the cursor after_ and hands each to take(), which merges it and moves
 * the cursor on. start() puts the feed in a process-wide list, where pollOpen() finds it, and sets
 * the timer; dispose() undoes both for good. Polls are coroutines that can outlive the feed, so
 * they hold a guarded pointer and check it after each wait.
 */
#include "core/safety/parts_feed.h"

#include <QPointer>
#include <algorithm>
#include <stdexcept>

#include "core/base/console.h"
#include "core/net/api.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_jobs.h"

namespace {

// Holds plain pointers and owns none of them: a feed must leave the list before it is destroyed,
// which its destructor ensures through dispose().
QList<PartsFeed*>& openFeeds() {
    static QList<PartsFeed*> feeds;
    return feeds;
}

QString kindOf(const Json& part) {
    const Json* kind = json::find(part, "kind");
    return kind && !kind->is_null() ? json::text(*kind) : QStringLiteral("audio");
}

qint64 seqOf(const Json& part) {
    const Json* seq = json::find(part, "seq");
    return seq && seq->is_number_integer() ? seq->get<qint64>() : 0;
}

}  // namespace

QString partKey(const QString& kind, qint64 seq) {
    return kind + QLatin1Char(':') + QString::number(seq);
}

QStringList partsHeld(const QString& folder) {
    QStringList keys;
    for (const char* kindName : {"audio", "front", "back"}) {
        const QString kind = QString::fromLatin1(kindName);
        QList<qint64> numbers = PanicDisk::seqs(partFolder(folder, kind)).values();
        std::sort(numbers.begin(), numbers.end());
        for (const qint64 number : numbers) keys.append(partKey(kind, number));
    }
    return keys;
}

PartsFeed::PartsFeed(Api& api, QString id, std::shared_ptr<PanicClock> clock, QObject* parent)
    : QObject(parent), api_(&api), id_(std::move(id)), clock_(clock ? std::move(clock) : panic_jobs::clock()) {
    // The client goes with its session; a feed left open after it has nothing to ask.
    connect(&api, &QObject::destroyed, this, &PartsFeed::dispose);
}

PartsFeed::~PartsFeed() {
    dispose();
}

const QList<PartsFeed*>& PartsFeed::open() {
    return openFeeds();
}

void PartsFeed::pollOpen(const QString& id) {
    // Iterates over a copy, since a poll may change the open list while the loop runs. Each feed
    // is looked up in the current list before it is dereferenced, so one that has left meanwhile
    // is skipped.
    const QList<PartsFeed*> feeds = openFeeds();
    for (PartsFeed* feed : feeds)
        if (openFeeds().contains(feed) && feed->id_ == id) runDetached(feed->poll(), nullptr);
}

void PartsFeed::start() {
    if (disposed_) return;
    if (!openFeeds().contains(this)) openFeeds().append(this);
    if (!timer_) {
        QPointer<PartsFeed> self(this);
        // An empty recording_ means no answer has described the recording yet, so ticks go on
        // polling after a failed first request. Once the status is known and is not "recording",
        // ticks do nothing.
        timer_ = clock_->every(kPollEvery, [self] {
            if (self && (self->live() || self->recording_.empty())) runDetached(self->poll(), nullptr);
        });
    }
    runDetached(poll(), nullptr);
}

QCoro::Task<void> PartsFeed::poll() {
    if (busy_ || disposed_) co_return;
    busy_ = true;
    QPointer<PartsFeed> self(this);
    bool good = true;
    try {
        const QString path = QStringLiteral("/panic/") + Api::segment(id_) + QStringLiteral("/parts");
        for (;;) {
            // Checked for every page, because the session can end while the previous request is
            // awaited.
            if (!api_) throw std::runtime_error("parts feed: the session ended");
            Api::GetOptions options;
            options.query = Api::Query{{QStringLiteral("after"), QString::number(after_)}};
            const Json answer = co_await api_->get(path, options);
            // The feed may have been deleted during the wait; self lives in the coroutine's frame
            // and can still be tested, while members can't be touched.
            if (!self) co_return;
            take(answer);
            if (!json::flag(answer, "more") || disposed_) break;
        }
    } catch (const std::exception&) {
        // Pages merged before the failure stay and the cursor keeps its place, so the next poll
        // resumes from there. Only the changed signal is held back.
        good = false;
    }
    if (!self) co_return;
    // Reset after a failure too; otherwise every later poll would return at once.
    busy_ = false;
    if (good && !disposed_) emit changed();
}

// The cursor moves only after all entries are merged. If a bad entry throws, the same page is
// requested again, and the entries already stored are replaced under their keys, not doubled.
int PartsFeed::take(const Json& answer) {
    if (!answer.is_object()) throw std::runtime_error("parts feed: the answer is not an object");
    if (const Json* recording = json::find(answer, "recording"); recording && recording->is_object())
        recording_ = *recording;
    int added = 0;
    const Json* parts = json::find(answer, "parts");
    if (parts && !parts->is_null()) {
        if (!parts->is_array()) throw std::runtime_error("parts feed: the parts are not a list");
        for (const Json& part : *parts) {
            if (!part.is_object()) throw std::runtime_error("parts feed: a part is not an object");
            const Json* seq = json::find(part, "seq");
            const std::string key =
                (kindOf(part) + QLatin1Char(':') + json::text(seq ? *seq : Json())).toStdString();
            if (!parts_.contains(key)) ++added;
            // A server entry also replaces the stub that addHeld() made for the same key, and then
            // doesn't count as new.
            parts_[key] = part;
        }
    }
    if (const Json* next = json::find(answer, "after"); next && next->is_number_integer())
        after_ = std::max(after_, next->get<qint64>());
    return added;
}

bool PartsFeed::live() const {
    return json::string(recording_, "status") == QLatin1String("recording");
}

bool PartsFeed::ended() const {
    return json::string(recording_, "status") == QLatin1String("ended");
}

QStringList PartsFeed::kinds() const {
    QStringList kinds;
    for (const auto& [key, part] : parts_.items()) {
        const QString kind = kindOf(part);
        if (!kinds.contains(kind)) kinds.append(kind);
    }
    if (const Json* more = json::find(recording_, "kinds"); more && more->is_array())
        for (const Json& kind : *more) {
            const QString text = json::text(kind);
            if (!kinds.contains(text)) kinds.append(text);
        }
    return kinds;
}

QList<Json> PartsFeed::ofKind(const QString& kind) const {
    QList<Json> chosen;
    for (const auto& [key, part] : parts_.items())
        if (kindOf(part) == kind) chosen.append(part);
    // Sorts by number, so 2 comes before 10, which text order would reverse. Parts without an
    // integer number count as 0 and keep their relative order.
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Json& a, const Json& b) { return seqOf(a) < seqOf(b); });
    return chosen;
}

int PartsFeed::addHeld(const QStringList& keys) {
    int added = 0;
    for (const QString& key : keys) {
        // What is already known wins, so a server entry is never overwritten by the smaller one
        // built here.
        if (parts_.contains(key.toStdString())) continue;
        const qsizetype colon = key.indexOf(QLatin1Char(':'));
        if (colon < 0) continue;
        const QString number = key.mid(colon + 1);
        // Only ASCII digits pass, which shuts out signs, spaces and other scripts' digits that
        // isDigit() accepts. "audio:3" yields kind "audio" and number 3; a number too large for 64
        // bits clears ok in the conversion and is skipped.
        bool ok = !number.isEmpty() && std::all_of(number.begin(), number.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; });
        const qint64 seq = ok ? number.toLongLong(&ok) : 0;
        if (!ok) continue;
        Json part = Json::object();
        part["kind"] = key.left(colon);
        part["seq"] = seq;
        part["here"] = true;
        parts_[key.toStdString()] = std::move(part);
        ++added;
    }
    return added;
}

// Can run twice, from the client's destruction and from the destructor, so the flag makes the
// second call a no-op. A poll under way stops after its current page and emits nothing; the parts
// stay readable.
void PartsFeed::dispose() {
    if (disposed_) return;
    disposed_ = true;
    openFeeds().removeAll(this);
    timer_.reset();
}
