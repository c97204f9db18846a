/*
 * Asks the owner of a new chat a series of questions, one per page, and gathers the answers into
 * one CustomiseAnswer. ask() puts the page on the navigator and waits; questionsFor() builds the
 * list once, show() builds a page for one question, and pick() merges the chosen option's JSON
 * into the answer and moves on. The last pick, or going back from the first question, ends in
 * close(), which reports through finished() and then closes the route. The current index, the
 * growing answer and the done flag are shared by these steps, and once the flag is set further
 * input is ignored.
 */
#include "ui/chats/customise_flow.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>

#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/progress_card.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

// One answer: the label in bold, the subtitle under it, and an arrow at the end.
class OptionRow : public HoverRow {
public:
    OptionRow(const CustomiseFlow::Option& option, QWidget* parent = nullptr) : HoverRow(parent) {
        // The words are drawn by child labels and not set as the button's own text, so the
        // accessible name has to be given here.
        setAccessibleName(option.label);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 12, 12, 12);
        row->setSpacing(12);
        auto* words = new QVBoxLayout;
        words->setSpacing(2);
        auto* label = new TextLabel(option.label, AppFonts::strong(), &AppColors::ink);
        label->setWordWrap(true);
        // Lets presses and hover over the words land on the row itself; the subtitle and the arrow
        // do the same.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        words->addWidget(label);
        if (!option.subtitle.isEmpty()) {
            auto* subtitle = new TextLabel(option.subtitle, AppFonts::small(), &AppColors::muted);
            subtitle->setWordWrap(true);
            subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
            words->addWidget(subtitle);
        }
        row->addLayout(words, 1);
        auto* arrow = new IconView(Icon::ChevronRight, 22, &AppColors::muted);
        arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(arrow, 0, Qt::AlignVCenter);
        // Fixed in height, so spare room on the page goes to the stretch below the options and not
        // into the rows.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
};

// The fragment is the JSON object pick() merges into the answer. An empty subtitle is allowed:
// OptionRow then leaves that line out.
CustomiseFlow::Option option(const char* label, const QString& subtitle, Json fragment) {
    return {QString::fromUtf8(label), subtitle, std::move(fragment)};
}

}  // namespace

// Gives seven questions for a direct chat and nine for a group. Up to the last question, the
// options of one question all write the same keys. That rule lets a user go back and choose again:
// the new choice replaces the old one completely. An option that left out a key would keep its
// earlier value.
QList<CustomiseFlow::Question> CustomiseFlow::questionsFor(bool group) {
    QList<Question> questions;
    {
        Question ticks{QStringLiteral("Should people see when messages are read?"), {}, {}};
        ticks.options << option("Yes, read ticks", QStringLiteral("Two filled rings when read"), Json{{"tick_level", 3}});
        // This extra option shifts the ones after it: "Delivered only" is option 2 in a group but
        // option 1 in a direct chat, and the rows' object names follow those positions.
        if (group)
            ticks.options << option("Read counts", QStringLiteral("\"Read by 3 of 8\""), Json{{"tick_level", 4}});
        ticks.options << option("Delivered only", QStringLiteral("Never shows read"), Json{{"tick_level", 2}})
                      << option("Sent only", QStringLiteral("One ring, nothing more"), Json{{"tick_level", 1}})
                      << option("No ticks at all", QStringLiteral("Nothing shows, not even sent"), Json{{"tick_level", 0}});
        questions << ticks;
    }
    questions << Question{QStringLiteral("Show when people are online and last seen?"),
                          {},
                          {option("Yes", QStringLiteral("Like WhatsApp"), Json{{"show_online", true}, {"show_last_seen", true}}),
                           option("Only last seen", {}, Json{{"show_online", false}, {"show_last_seen", true}}),
                           option("No", QStringLiteral("Nobody sees online or last seen here"),
                                  Json{{"show_online", false}, {"show_last_seen", false}})}};
    questions << Question{QStringLiteral("Show \"typing…\" and \"recording…\"?"),
                          {},
                          {option("Yes", {}, Json{{"show_typing", true}, {"show_recording", true}}),
                           option("No", QStringLiteral("Nobody sees when others are typing or recording"),
                                  Json{{"show_typing", false}, {"show_recording", false}})}};
    if (group) {
        questions << Question{QStringLiteral("Who sees the member list?"),
                              {},
                              {option("Everyone", {}, Json{{"member_list", "visible"}}),
                               option("Only admins", {}, Json{{"member_list", "admins"}}),
                               option("Only me", {}, Json{{"member_list", "hidden"}})}};
        questions << Question{QStringLiteral("Show real names?"),
                              {},
                              {option("Yes", QStringLiteral("Usernames and names shown"), Json{{"anonymous_names", false}}),
                               option("No, anonymous nicknames", QStringLiteral("Each member gets a unique nickname"),
                                      Json{{"anonymous_names", true}})}};
    }
    questions << Question{
        QStringLiteral("Can people record calls in this chat?"),
        QStringLiteral("Recording happens on the recorder's device, never on our server."),
        {option("Yes, and others are told", {}, Json{{"record_voice_calls", "notify"}, {"record_video_calls", "notify"}}),
         option("Voice only", QStringLiteral("Video calls can't be recorded"),
                Json{{"record_voice_calls", "notify"}, {"record_video_calls", "blocked"}}),
         option("No recording", QStringLiteral("The app blocks recording here"),
                Json{{"record_voice_calls", "blocked"}, {"record_video_calls", "blocked"}})}};
    // "Off" writes an explicit null, so it replaces a time picked before going back. The others
    // are in seconds: 90 days is 90 × 86400 = 7776000.
    questions << Question{QStringLiteral("Disappearing messages?"),
                          {},
                          {option("Off", {}, Json{{"disappearing_seconds", nullptr}}),
                           option("After 24 hours", {}, Json{{"disappearing_seconds", 86400}}),
                           option("After 7 days", {}, Json{{"disappearing_seconds", 604800}}),
                           option("After 90 days", {}, Json{{"disappearing_seconds", 7776000}})}};
    questions << Question{QStringLiteral("Forwarding messages out of this chat?"),
                          {},
                          {option("Allowed", QStringLiteral("Marked \"Forwarded\" when it arrives"),
                                  Json{{"forwarding", "labelled"}}),
                           option("Not allowed", {}, Json{{"forwarding", "blocked"}})}};
    // Has to stay last. "Me and admins" carries no key, so it could not clear a lock set earlier;
    // as picking here ends the flow, nobody can come back to change a lock.
    questions << Question{QStringLiteral("Who can change these settings later?"),
                          {},
                          {option("Me and admins", QStringLiteral("Admins can change them too"), Json::object()),
                           option("Only me", QStringLiteral("Locked: only you, the owner"), Json{{"__locked", true}})}};
    return questions;
}

CustomiseFlow::CustomiseFlow(bool group, QWidget* parent) : QWidget(parent), m_questions(questionsFor(group)) {
    setObjectName(QStringLiteral("chats-customise"));
    auto* ground = new GroundPage(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(ground);
    m_column = new QVBoxLayout(ground);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_bar = new TopBar(QString(), true, ground);
    connect(m_bar, &TopBar::back, this, &CustomiseFlow::back);
    m_column->addWidget(m_bar);
    m_progress = new LinearProgress(ground);
    m_progress->setObjectName(QStringLiteral("customise-progress"));
    m_column->addWidget(new Narrow(m_progress, Narrow::kPage));
    // This is the class's own show(int), which builds the first question and does not make the
    // widget visible. It uses the bar, the progress and the column, so it comes after them.
    show(0);
}

// The index must be a valid position in m_questions. With seven questions, index 2 reads "Question
// 3 of 7" and fills 3/7 of the bar; the last one fills it.
void CustomiseFlow::show(int index) {
    m_index = index;
    const Question& question = m_questions.at(index);
    m_bar->title()->setText(QStringLiteral("Question %1 of %2").arg(index + 1).arg(count()));
    m_progress->setFraction(double(index + 1) / count());
    if (m_body) {
        m_column->removeWidget(m_body);
        // Often reached from a click on a row inside this body, so deleting it at once would
        // destroy the button while it is still sending its signal.
        m_body->deleteLater();
    }
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 20, 0, 24);
    rows->setSpacing(0);
    auto* title = new TextLabel(question.title, AppFonts::pageTitle(), &AppColors::ink);
    title->setObjectName(QStringLiteral("customise-question"));
    title->setWordWrap(true);
    title->setContentsMargins(16, 0, 16, 8);
    rows->addWidget(title);
    if (!question.note.isEmpty()) {
        auto* note = new TextLabel(question.note, AppFonts::body(), &AppColors::muted);
        note->setObjectName(QStringLiteral("customise-note"));
        note->setWordWrap(true);
        note->setContentsMargins(16, 0, 16, 8);
        rows->addWidget(note);
    }
    rows->addSpacing(8);
    for (int i = 0; i < question.options.size(); ++i) {
        auto* row = new OptionRow(question.options.at(i));
        row->setObjectName(QStringLiteral("customise-option-%1").arg(i));
        connect(row, &QAbstractButton::clicked, this, [this, index, i] {
            // Rows of a replaced page live until the event loop deletes them; a late click on one
            // must not answer the question now showing.
            if (m_index == index) pick(i);
        });
        rows->addWidget(row);
    }
    rows->addStretch(1);
    scroll->setWidget(new Narrow(content, Narrow::kPage));
    m_body = scroll;
    m_column->addWidget(m_body, 1);
}

// Earlier answers stay in m_answer when the user goes back. Choosing "Delivered only" after "Yes,
// read ticks" simply turns tick_level from 3 into 2.
void CustomiseFlow::pick(int option) {
    if (m_done) return;
    const Question& question = m_questions.at(m_index);
    if (option < 0 || option >= question.options.size()) return;
    const Json& fragment = question.options.at(option).fragment;
    for (auto it = fragment.begin(); it != fragment.end(); ++it) {
        // The lock is not a chat setting, so it goes to its own field and stays out of the
        // settings. A value that is not a boolean counts as unlocked.
        if (it.key() == "__locked")
            m_answer.locked = it.value().is_boolean() && it.value().get<bool>();
        else
            m_answer.settings[it.key()] = it.value();
    }
    if (m_index + 1 < count())
        show(m_index + 1);
    else
        close(m_answer);
}

// Leaving from the first question gives no answer at all, even if later questions had been
// answered before stepping back.
void CustomiseFlow::back() {
    if (m_done) return;
    if (m_index == 0)
        close(std::nullopt);
    else
        show(m_index - 1);
}

void CustomiseFlow::close(std::optional<CustomiseAnswer> answer) {
    // Set before the signal, so a pick or back arriving while the page closes cannot finish the
    // flow twice.
    m_done = true;
    // Must come before the route closes: ask() waits on the route and reads the answer this signal
    // stores. The route's own result only says whether there was one.
    emit finished(answer);
    if (Navigator* navigator = Navigator::of(this)) {
        if (Route* route = navigator->routeOf(this)) navigator->close(route, QVariant(answer.has_value()));
    }
}

// Gives nothing when there is no context or no navigator around it. The context is used only to
// find the navigator, not after the wait.
QCoro::Task<std::optional<CustomiseAnswer>> CustomiseFlow::ask(QWidget* context, bool group) {
    Navigator* navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator) co_return std::nullopt;
    auto* flow = new CustomiseFlow(group);
    // Shared by the waiting coroutine and the slot, so it stays valid whichever goes first. It
    // starts empty, so a page that goes away without finished() counts as no answer.
    auto kept = std::make_shared<std::optional<CustomiseAnswer>>();
    QObject::connect(flow, &CustomiseFlow::finished, flow,
                     [kept](std::optional<CustomiseAnswer> answer) { *kept = std::move(answer); });
    const QString name = QStringLiteral("customise");
    co_await navigator->pushForResult(flow, name);
    co_return *kept;
}
