// Message boxes for errors and questions, decided here without a display:
// which text, which caption, which icon and buttons, which button is the
// default and what closing the box gives. A presenter (the Qt one in ui/,
// a scripted one in tests) shows the box and answers with a result.
//
// Flags and results keep the classic message-box numbers, so a caller
// written as "Yes/No with question icon, second button default" compares
// the answer with kIdYes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QWidget;  // the owner window; only passed through to the presenter

namespace talvoro {

class LanguageCatalog;

namespace mb {
inline constexpr uint32_t kOk = 0x0;
inline constexpr uint32_t kOkCancel = 0x1;
inline constexpr uint32_t kAbortRetryIgnore = 0x2;
inline constexpr uint32_t kYesNoCancel = 0x3;
inline constexpr uint32_t kYesNo = 0x4;
inline constexpr uint32_t kRetryCancel = 0x5;
inline constexpr uint32_t kCancelTryContinue = 0x6;
inline constexpr uint32_t kButtonMask = 0xF;
inline constexpr uint32_t kIconError = 0x10;
inline constexpr uint32_t kIconQuestion = 0x20;
inline constexpr uint32_t kIconWarning = 0x30;
inline constexpr uint32_t kIconInformation = 0x40;
inline constexpr uint32_t kIconMask = 0xF0;
inline constexpr uint32_t kDefButton2 = 0x100;
inline constexpr uint32_t kDefButton3 = 0x200;
inline constexpr uint32_t kDefButtonMask = 0xF00;
}  // namespace mb

// Results; 0 when no box could be shown.
enum MessageBoxResult : int {
    kIdNone = 0,
    kIdOk = 1,
    kIdCancel = 2,
    kIdAbort = 3,
    kIdRetry = 4,
    kIdIgnore = 5,
    kIdYes = 6,
    kIdNo = 7,
    kIdTryAgain = 10,
    kIdContinue = 11,
};

enum class MessageIcon { None, Error, Question, Warning, Information };

struct MessageBoxModel {
    std::string caption;
    std::string text;
    MessageIcon icon = MessageIcon::None;
    std::vector<int> buttons;  // results, left to right
    int default_button = kIdOk;  // one of buttons
    // What Escape or the close button give: Cancel where there is one, OK
    // for a lone OK; 0 means the box cannot be closed without a choice.
    int escape_result = kIdOk;

    bool operator==(const MessageBoxModel&) const = default;
};

// The box for the given flags. Unknown button kinds give a lone OK; a
// default button beyond the buttons is the first one.
MessageBoxModel MakeMessageBox(std::string caption, std::string text, uint32_t flags);

// The error box of a code: ERRORDESCRIPTION text of ErrorTextId, caption
// MSGSTRINGTABLE 130, error icon, OK. None for code 0.
std::optional<MessageBoxModel> ErrorBox(const LanguageCatalog& catalog, int code);
// The text id of the section with caption MSGSTRINGTABLE 130.
MessageBoxModel LanguageMessageBox(const LanguageCatalog& catalog, std::string_view section, int text_id,
                                   uint32_t flags);
// The system's text of an errno value; none when the system has no text.
std::optional<std::string> SystemErrorText(int code);
std::optional<MessageBoxModel> SystemErrorBox(const LanguageCatalog& catalog, int code);

class MessageBoxPresenter {
public:
    virtual ~MessageBoxPresenter() = default;
    // Shows the box modally on owner (may be null) and returns the chosen
    // button, escape_result when closed, 0 when it cannot be shown.
    virtual int Present(QWidget* owner, const MessageBoxModel& box) = 0;
};

// The client's presenter, set once by the user interface (null: boxes are
// not shown and give 0). Returns the previous one.
MessageBoxPresenter* SetMessageBoxPresenter(MessageBoxPresenter* presenter);

// With the client's language and presenter:
// the error box of the code; 0 and nothing shown for code 0.
int ShowErrorBox(int code, QWidget* owner);
// The text id of the section (callers pass MSGSTRINGTABLE), with the flags.
int ShowMessageBox(std::string_view section, QWidget* owner, int text_id, uint32_t flags);
// A Yes/No question of MSGSTRINGTABLE text_id: question icon, No default.
int ShowQuestionBox(QWidget* owner, int text_id);
// The system's text of an errno value with the error icon; 0 and nothing
// shown when the system has no text for it.
int ShowSystemErrorBox(int code, QWidget* owner);

// A box made by the caller (texts joined from several tables), through the
// installed presenter; 0 when none is installed.
int ShowBoxModel(QWidget* owner, const MessageBoxModel& box);

}  // namespace talvoro
