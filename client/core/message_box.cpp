/*
 * Builds message boxes from flags and language-table texts and passes them to the presenter that
 * is installed at the moment. The builders take a catalog and touch no display; the Show functions
 * fill in the client's own catalog and end in Present. The one shared state is the presenter
 * pointer, so a presenter has to be installed before a box can appear; until then the Show
 * functions return kIdNone.
 */
#include "message_box.h"

#include <atomic>
#include <cstring>

#include "language.h"
#include "text_ids.h"

namespace talvoro {

namespace {

// Not owned: nothing here deletes the presenter, so its installer keeps it alive while it can
// still be called.
std::atomic<MessageBoxPresenter*> g_presenter{nullptr};

int Present(QWidget* owner, const MessageBoxModel& box)
{
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread swaps it in between.
    MessageBoxPresenter* p = g_presenter.load();
    return p ? p->Present(owner, box) : kIdNone;
}

}  // namespace

MessageBoxModel MakeMessageBox(std::string caption, std::string text, uint32_t flags)
{
    MessageBoxModel box;
    box.caption = std::move(caption);
    box.text = std::move(text);
    // The icon is a number in bits 4 to 7, not a set of bits: Warning is 0x30, which equals Error
    // | Question, so the masked value is compared whole.
    switch (flags & mb::kIconMask) {
    case mb::kIconError: box.icon = MessageIcon::Error; break;
    case mb::kIconQuestion: box.icon = MessageIcon::Question; break;
    case mb::kIconWarning: box.icon = MessageIcon::Warning; break;
    case mb::kIconInformation: box.icon = MessageIcon::Information; break;
    default: box.icon = MessageIcon::None; break;
    }
    // kOk is 0 and has no case of its own; it shares the default with the undefined kinds 0x7 to
    // 0xF.
    switch (flags & mb::kButtonMask) {
    case mb::kOkCancel: box.buttons = {kIdOk, kIdCancel}; box.escape_result = kIdCancel; break;
    case mb::kAbortRetryIgnore: box.buttons = {kIdAbort, kIdRetry, kIdIgnore}; box.escape_result = 0; break;
    case mb::kYesNoCancel: box.buttons = {kIdYes, kIdNo, kIdCancel}; box.escape_result = kIdCancel; break;
    case mb::kYesNo: box.buttons = {kIdYes, kIdNo}; box.escape_result = 0; break;
    case mb::kRetryCancel: box.buttons = {kIdRetry, kIdCancel}; box.escape_result = kIdCancel; break;
    case mb::kCancelTryContinue:
        box.buttons = {kIdCancel, kIdTryAgain, kIdContinue};
        box.escape_result = kIdCancel;
        break;
    default: box.buttons = {kIdOk}; box.escape_result = kIdOk; break;
    }
    // kDefButton2 is 0x100, and 0x100 >> 8 gives index 1, the No of a Yes/No box. kDefButton3
    // gives 2, past that box's two buttons, so the first is taken. Index 0 exists because each
    // case above fills buttons.
    const size_t index = (flags & mb::kDefButtonMask) >> 8;
    box.default_button = box.buttons[index < box.buttons.size() ? index : 0];
    return box;
}

std::optional<MessageBoxModel> ErrorBox(const LanguageCatalog& catalog, int code)
{
    const int id = ErrorTextId(code);
    if (id == 0)
        return std::nullopt;
    return MakeMessageBox(catalog.LanguageText(kMsgStringTable, kCaptionTextId),
                          catalog.LanguageText(kErrorDescription, id), mb::kOk | mb::kIconError);
}

MessageBoxModel LanguageMessageBox(const LanguageCatalog& catalog, std::string_view section, int text_id,
                                   uint32_t flags)
{
    return MakeMessageBox(catalog.LanguageText(kMsgStringTable, kCaptionTextId),
                          catalog.LanguageText(section, text_id), flags);
}

std::optional<std::string> SystemErrorText(int code)
{
    // strerrordesc_np tells known codes from unknown ones ("Unknown error
    // N" is no text); strerror_r gives the text in the user's locale.
    if (code <= 0 || strerrordesc_np(code) == nullptr)
        return std::nullopt;
    char buf[256];
    // The GNU strerror_r may return a fixed string and leave buf untouched, so the returned
    // pointer is read, not buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    if (!text || !*text)
        return std::nullopt;
    return std::string(text);
}

std::optional<MessageBoxModel> SystemErrorBox(const LanguageCatalog& catalog, int code)
{
    std::optional<std::string> text = SystemErrorText(code);
    if (!text)
        return std::nullopt;
    return MakeMessageBox(catalog.LanguageText(kMsgStringTable, kCaptionTextId), std::move(*text),
                          mb::kOk | mb::kIconError);
}

MessageBoxPresenter* SetMessageBoxPresenter(MessageBoxPresenter* presenter)
{
    return g_presenter.exchange(presenter);
}

int ShowErrorBox(int code, QWidget* owner)
{
    const std::optional<MessageBoxModel> box = ErrorBox(ClientLanguage(), code);
    return box ? Present(owner, *box) : kIdNone;
}

int ShowMessageBox(std::string_view section, QWidget* owner, int text_id, uint32_t flags)
{
    return Present(owner, LanguageMessageBox(ClientLanguage(), section, text_id, flags));
}

int ShowQuestionBox(QWidget* owner, int text_id)
{
    // Callers compare with kIdYes instead of testing for nonzero, since No is 7.
    return ShowMessageBox(kMsgStringTable, owner, text_id, mb::kYesNo | mb::kIconQuestion | mb::kDefButton2);
}

int ShowSystemErrorBox(int code, QWidget* owner)
{
    const std::optional<MessageBoxModel> box = SystemErrorBox(ClientLanguage(), code);
    return box ? Present(owner, *box) : kIdNone;
}

int ShowBoxModel(QWidget* owner, const MessageBoxModel& box) { return Present(owner, box); }

}  // namespace talvoro
