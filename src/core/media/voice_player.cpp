/*
 * Holds the state of the note being played and drives one AudioOut with it. toggle() and
 * toggleDraft() halt the current note and hand the new one to startNote(); the output's signals
 * come back to update position and length, and its end leads through ended() and playNext() to the
 * following message. Fetching is asynchronous, so generation_ is raised by each new request and by
 * stop(), and a coroutine that finds it changed after a wait gives up. Places are kept per message
 * id in resumeAt_.
 */
#include "core/media/voice_player.h"

#include <QRegularExpression>
#include <cmath>

#include "core/base/console.h"
#include "core/session/session.h"

using namespace std::chrono;

std::function<std::unique_ptr<AudioOut>()> VoicePlayer::makeOut = [] { return AudioOut::makeDefault(); };

VoicePlayer& VoicePlayer::instance() {
    static VoicePlayer* player = new VoicePlayer;  // kept for the program's life
    return *player;
}

Session* VoicePlayer::session() const { return session_.data(); }

void VoicePlayer::resetForTests() {
    out_.reset();
    generation_ = 0;
    keepAlive_ = false;
    current_.reset();
    chatId_.reset();
    session_ = nullptr;
    who_.clear();
    playing_ = false;
    position_ = microseconds(0);
    length_ = microseconds(0);
    speed_ = 1;
    resumeAt_.clear();
}

// The result becomes part of a file name, hence the strict pattern: "Note.OGG" gives "ogg", while
// "clip.backup" has six letters after the dot and gives "m4a".
QString VoicePlayer::extensionOf(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    static const QRegularExpression safe(QStringLiteral("^[a-z0-9]{1,5}$"));
    return safe.match(extension).hasMatch() ? extension : QStringLiteral("m4a");
}

// The first rule that fits decides. Chats in the vault show only the neutral fallback, so neither
// a member's name nor the title appears.
QString VoicePlayer::whoOf(Session* session, const Msg& message) {
    if (message.mine()) return QStringLiteral("You");
    const QString fallback = QStringLiteral("Voice note");
    if (!session) return fallback;
    const std::optional<ChatInfo> chat = session->chatById(message.chatId());
    if (!chat || chat->inVault()) return fallback;
    if (const std::optional<qint64> from = message.fromMember()) {
        for (const Member& member : chat->members()) {
            if (json::optInt(member.map(), "member_id") != from) continue;
            const std::optional<QString> name = member.displayName();
            // "Member" is treated as no name at all; the search ends there and the chat's title is
            // tried next.
            if (name && !name->isEmpty() && *name != QLatin1String("Member")) return *name;
            break;
        }
    }
    if (const std::optional<QString> title = chat->title(); title && !title->isEmpty()) return *title;
    return fallback;
}

// Creates the output on first use and connects it once; later notes share the same object.
void VoicePlayer::ensureOut() {
    if (out_) return;
    out_ = makeOut();
    connect(out_.get(), &AudioOut::positionChanged, this, [this](microseconds position) {
        // Position events that arrive when no note is current are dropped, so they cannot
        // overwrite the reset state.
        if (!current_) return;
        position_ = position;
        emit changed();
    });
    connect(out_.get(), &AudioOut::lengthChanged, this, [this](microseconds length) {
        if (!current_) return;
        length_ = length;
        emit changed();
    });
    connect(out_.get(), &AudioOut::completed, this, &VoicePlayer::ended);
}

void VoicePlayer::setKeepAlive(bool on) {
    // The desktop keeps the program running anyway; only the flag is kept.
    keepAlive_ = on;
}

QCoro::Task<bool> VoicePlayer::toggle(Session* sessionIn, Msg message) {
    // The session may be destroyed while this coroutine waits; the guarded pointer then reads as
    // null.
    QPointer<Session> session = sessionIn;
    const QString id = json::string(message.row(), "id");
    if (current_ && *current_ == id) {
        if (playing_) pause();
        else resume();
        co_return true;
    }
    const std::optional<Json> media = message.media();
    if (!media) co_return false;
    // Taken before the fetch: a click on another note meanwhile raises generation_, and this
    // request then ends without starting its sound.
    const quint64 generation = ++generation_;
    halt();
    QByteArray bytes;
    if (session) {
        const qint64 chat = message.chatId();
        const Json map = *media;
        try {
            bytes = co_await session->fetchFile(chat, map);
        } catch (...) {
            // Neither here, nor on the server, nor on my other devices.
            bytes.clear();
        }
    }
    if (generation != generation_) co_return true;
    if (bytes.isEmpty()) co_return false;
    std::optional<microseconds> from;
    if (auto found = resumeAt_.find(id); found != resumeAt_.end()) {
        from = found.value();
        // From here position_ carries the place; pause() and halt() store it again.
        resumeAt_.erase(found);
    }
    startNote(bytes, extensionOf(json::string(*media, "name")), id, message.chatId(), session,
              whoOf(session, message), from);
    // Only other people's notes are reported as played. The sound has already started, so a
    // failure here is ignored.
    if (!message.mine() && session) {
        try {
            co_await session->markPlayed(message);
        } catch (...) {
        }
    }
    co_return true;
}

QCoro::Task<void> VoicePlayer::toggleDraft(QByteArray bytes, QString name) {
    if (!current_ || *current_ != kDraft) {
        // Also cancels a message note that is still being fetched, which would otherwise start
        // over the draft.
        ++generation_;
        halt();
        startNote(std::move(bytes), extensionOf(name), kDraft, std::nullopt, nullptr, QString(), std::nullopt);
    } else if (playing_) {
        pause();
    } else {
        resume();
    }
    co_return;
}

// Sets the whole state and signals it before the output is touched, so screens show the note at
// once; when playing fails, that is undone and the exception passes on.
void VoicePlayer::startNote(QByteArray bytes, const QString& extension, const QString& id,
                            std::optional<qint64> chatId, Session* session, const QString& who,
                            std::optional<microseconds> from) {
    ensureOut();
    current_ = id;
    chatId_ = chatId;
    session_ = session;
    who_ = who;
    position_ = from.value_or(microseconds(0));
    length_ = microseconds(0);
    playing_ = true;
    setKeepAlive(true);
    emit changed();
    try {
        out_->play(std::move(bytes), extension);
        // The output starts each note at normal speed, so the chosen speed is applied again, and
        // the seek then goes to the stored place at that speed.
        if (speed_ != 1) out_->rate(speed_);
        if (from && *from > microseconds(0)) out_->seek(*from);
    } catch (...) {
        // Slots of changed() may have moved on to another note, whose state must not be cleared
        // here.
        if (current_ && *current_ == id) {
            current_.reset();
            playing_ = false;
            setKeepAlive(false);
            emit changed();
        }
        throw;
    }
}

// Ends the current note but remembers its place. The id is needed as the key, so the place is
// stored before current_ is cleared. Drafts share one id, so theirs is not kept.
void VoicePlayer::halt() {
    if (!current_) return;
    if (*current_ != kDraft && position_ > microseconds(0)) resumeAt_.insert(*current_, position_);
    current_.reset();
    playing_ = false;
    setKeepAlive(false);
    emit changed();
    if (out_) out_->stop();
}

QCoro::Task<void> VoicePlayer::stop() {
    // Raised even when nothing plays, so that a fetch under way does not start a note after the
    // stop.
    ++generation_;
    halt();
    setKeepAlive(false);
    session_ = nullptr;
    chatId_.reset();
    position_ = microseconds(0);
    co_return;
}

void VoicePlayer::pause() {
    if (!playing_) return;
    playing_ = false;
    setKeepAlive(false);
    if (current_ && *current_ != kDraft) resumeAt_.insert(*current_, position_);
    emit changed();
    if (out_) out_->pause();
}

void VoicePlayer::resume() {
    if (!current_ || playing_) return;
    playing_ = true;
    setKeepAlive(true);
    emit changed();
    if (out_) {
        out_->resume();
        if (speed_ != 1) out_->rate(speed_);
    }
}

void VoicePlayer::seek(const QString& id, microseconds knownLength, double fraction) {
    // std::clamp would let a NaN through, and llround has no defined result for one.
    if (!std::isfinite(fraction)) fraction = 0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (current_ && *current_ == id) {
        // The length reported by the output is preferred; until it arrives the caller's figure
        // serves. With 8 s and a fraction of 0.25 the place is 2,000,000 µs.
        const microseconds length = length_ >= microseconds(1) ? length_ : knownLength;
        position_ = microseconds(llround(double(length.count()) * fraction));
        emit changed();
        if (out_) out_->seek(position_);
    } else if (knownLength > microseconds(0)) {
        resumeAt_.insert(id, microseconds(llround(double(knownLength.count()) * fraction)));
        emit changed();
    }
}

void VoicePlayer::nextSpeed() {
    // Comparing with == is exact here, because 1, 1.5 and 2 are stored in a double without
    // rounding.
    if (speed_ == 1) {
        speed_ = 1.5;
    } else if (speed_ == 1.5) {
        speed_ = 2;
    } else {
        speed_ = 1;
    }
    emit changed();
    if (playing_ && out_) out_->rate(speed_);
}

QString VoicePlayer::speedLabel() const {
    if (speed_ == 1.5) return QStringLiteral("1.5x");
    return QString::number(qint64(speed_)) + u'x';
}

std::optional<microseconds> VoicePlayer::leftAt(const QString& id) const {
    const auto found = resumeAt_.find(id);
    if (found == resumeAt_.end()) return std::nullopt;
    return found.value();
}

void VoicePlayer::ended() {
    if (!current_) return;
    const QString finished = *current_;
    // A note heard to its end loses its place, so playing it again begins at the start.
    resumeAt_.remove(finished);
    current_.reset();
    playing_ = false;
    position_ = microseconds(0);
    emit changed();
    if (out_) out_->stop();
    if (finished == kDraft || !session_ || !chatId_) {
        setKeepAlive(false);
        return;
    }
    // The keep-alive flag stays on across the gap between two notes; playNext() turns it off when
    // nothing follows. The present generation goes along, so any request made meanwhile wins.
    runDetached(playNext(session_, *chatId_, finished, generation_), "voice player");
}

QCoro::Task<void> VoicePlayer::playNext(QPointer<Session> session, qint64 chatId, QString finishedId,
                                        quint64 generation) {
    QList<Msg> messages;
    try {
        if (session) messages = co_await session->messages(chatId);
    } catch (...) {
    }
    // A new request or a note already playing takes precedence over the automatic next one.
    if (generation != generation_ || current_) co_return;
    // Stops one short of the end, since the last message has no successor. A failed load leaves
    // the list empty and the loop does nothing.
    for (qsizetype i = 0; i + 1 < messages.size(); ++i) {
        if (json::string(messages[i].row(), "id") != finishedId) continue;
        const Msg& next = messages[i + 1];
        if (next.kind() == QLatin1String("voice") && !next.deleted() && next.media()) {
            try {
                const Msg candidate = next;
                co_await toggle(session, candidate);
            } catch (...) {
            }
            if (current_) co_return;
        }
        // Only the direct neighbour is considered: a text message, a deleted note or one that
        // fails to start ends the chain.
        break;
    }
    setKeepAlive(false);
}
