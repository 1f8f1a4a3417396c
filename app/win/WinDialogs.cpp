#include "WinDialogs.h"

#include "WinPictures.h"
#include "WinText.h"
#include "WindowTexts.h"

#include <shlobj.h>
#include <shobjidl.h>
#include <shlwapi.h>

#include <exception>

namespace {

UINT IconOf(TMsgDlgType type)
{
    switch (type) {
    case mtWarning: return MB_ICONWARNING;
    case mtError: return MB_ICONERROR;
    case mtInformation: return MB_ICONINFORMATION;
    case mtQuestion: return MB_ICONQUESTION;
    case mtNone: break;
    }
    return 0;
}

std::string DisplayPath(IShellItem* item)
{
    wchar_t* path = nullptr;
    if (!item || FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)))
        return {};
    const std::string text = WinUtf8(path);
    ::CoTaskMemFree(path);
    return text;
}

// COM objects end through Release, never through a pointer to their
// interface, which therefore has no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Hears the dialog's "OK" and asks the caller about the folder there and
// then, so that the dialog stays open on a No.
class TFolderEvents : public IFileDialogEvents {
public:
    explicit TFolderEvents(const IUserDialogs::TAcceptFolder& acceptOk) : FAcceptOk(acceptOk) {}

    const std::string& Chosen() const { return FChosen; }
    bool Answered() const { return FAnswered; }
    // An error the caller's question raised, passed on after Show returns:
    // it must not cross the shell's frames.
    std::exception_ptr Error() const { return FError; }

    IFACEMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IFileDialogEvents)) {
            *object = static_cast<IFileDialogEvents*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the caller's stack, longer than the dialog holds it.
    IFACEMETHODIMP_(ULONG) AddRef() override { return 2; }
    IFACEMETHODIMP_(ULONG) Release() override { return 1; }

    IFACEMETHODIMP OnFileOk(IFileDialog* dialog) override
    {
        try {
            const std::string path = TypedFolder(dialog);
            if (!FAcceptOk(path))
                return S_FALSE;
            FChosen = path;
            FAnswered = true;
            return S_OK;
        } catch (...) {
            FError = std::current_exception();
            return S_OK;
        }
    }
    IFACEMETHODIMP OnFolderChanging(IFileDialog*, IShellItem*) override { return S_OK; }
    IFACEMETHODIMP OnFolderChange(IFileDialog*) override { return S_OK; }
    IFACEMETHODIMP OnSelectionChange(IFileDialog*) override { return S_OK; }
    IFACEMETHODIMP OnShareViolation(IFileDialog*, IShellItem*, FDE_SHAREVIOLATION_RESPONSE*) override
    {
        return E_NOTIMPL;
    }
    IFACEMETHODIMP OnTypeChange(IFileDialog*) override { return S_OK; }
    IFACEMETHODIMP OnOverwrite(IFileDialog*, IShellItem*, FDE_OVERWRITE_RESPONSE*) override { return E_NOTIMPL; }

private:
    // The name field's text as a path: as typed when absolute, else within
    // the folder the dialog shows; the folder shown when the field is empty.
    static std::string TypedFolder(IFileDialog* dialog)
    {
        wchar_t* typed = nullptr;
        std::wstring name;
        if (SUCCEEDED(dialog->GetFileName(&typed)) && typed) {
            name = typed;
            ::CoTaskMemFree(typed);
        }
        IShellItem* rawFolder = nullptr;
        std::string folder;
        if (SUCCEEDED(dialog->GetFolder(&rawFolder)) && rawFolder) {
            const TComPtr<IShellItem> current(rawFolder);
            folder = DisplayPath(current.get());
        }
        if (name.empty())
            return folder;
        if (!::PathIsRelativeW(name.c_str()) || folder.empty())
            return WinUtf8(name);
        // The field may hold the name of the folder shown (the dialog puts
        // the selected item's name there).
        if (!folder.empty() && folder.back() != '\\')
            folder += '\\';
        return folder + WinUtf8(name);
    }

    const IUserDialogs::TAcceptFolder& FAcceptOk;
    std::string FChosen;
    bool FAnswered = false;
    std::exception_ptr FError;
};
#pragma GCC diagnostic pop

} // namespace

HWND TWinUserDialogs::Owner() const
{
    if (HWND active = ::GetActiveWindow())
        return active;
    // Only a window of the calling thread can own its box.
    if (FMainWindow && ::GetWindowThreadProcessId(FMainWindow, nullptr) == ::GetCurrentThreadId())
        return FMainWindow;
    return nullptr;
}

TModalResult TWinUserDialogs::MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                                         TMsgDlgButtons buttons)
{
    UINT style = IconOf(type);
    switch (buttons) {
    case mbOK: style |= MB_OK; break;
    case mbOKCancel: style |= MB_OKCANCEL; break;
    case mbYesNo: style |= MB_YESNO; break;
    }
    HWND owner = Owner();
    if (!owner)
        style |= MB_TASKMODAL;
    switch (::MessageBoxW(owner, WinWide(text).c_str(), WinWide(caption).c_str(), style)) {
    case IDOK: return mrOk;
    case IDYES: return mrYes;
    case IDNO: return mrNo;
    default: return mrCancel;
    }
}

std::optional<std::string> TWinUserDialogs::ChooseFolder(const std::string& caption, const std::string& startFolder,
                                                         const TAcceptFolder& acceptOk)
{
    IFileOpenDialog* rawDialog = nullptr;
    const HRESULT created =
        ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&rawDialog));
    if (FAILED(created))
        throw EInOutError("The folder dialog is not available", static_cast<int>(created));
    const TComPtr<IFileOpenDialog> dialog(rawDialog);

    // Folders only, on the file system; a folder that does not exist yet
    // may be typed, the caller asks whether to create it.
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    options |= FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
    options &= ~(FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST);
    dialog->SetOptions(options);
    dialog->SetTitle(WinWide(caption).c_str());
    dialog->SetFileNameLabel(WinWide(FolderNameLabel).c_str());
    dialog->SetOkButtonLabel(WinWide(ChooserOkCaption).c_str());
    IShellItem* rawStart = nullptr;
    if (!startFolder.empty() &&
        SUCCEEDED(::SHCreateItemFromParsingName(WinWide(startFolder).c_str(), nullptr, IID_PPV_ARGS(&rawStart)))) {
        const TComPtr<IShellItem> start(rawStart);
        dialog->SetFolder(start.get());
    }

    TFolderEvents events(acceptOk);
    DWORD cookie = 0;
    const bool advised = SUCCEEDED(dialog->Advise(&events, &cookie));
    const HRESULT shown = dialog->Show(Owner());
    if (advised)
        dialog->Unadvise(cookie);
    if (events.Error())
        std::rethrow_exception(events.Error());
    if (FAILED(shown))
        return std::nullopt;
    if (events.Answered())
        return events.Chosen();
    // A dialog that closed without telling its events: the folder it chose,
    // which exists.
    IShellItem* rawResult = nullptr;
    if (FAILED(dialog->GetResult(&rawResult)) || !rawResult)
        return std::nullopt;
    const TComPtr<IShellItem> result(rawResult);
    const std::string path = DisplayPath(result.get());
    if (!acceptOk(path))
        return std::nullopt;
    return path;
}
