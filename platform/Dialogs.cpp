/*
 * Keeps one process-wide message-box hook and routes every box through it; without a hook, the
 * text goes to standard error with the negative answer.
 */
#include "Dialogs.h"

#include <cstdio>

namespace {

TMessageBoxHook& Hook()
{
    static TMessageBoxHook hook;
    return hook;
}

} // namespace

TMessageBoxHook SetMessageBoxHook(TMessageBoxHook NewHook)
{
    // The old hook is moved out before the new one is stored.
    TMessageBoxHook old = std::move(Hook());
    Hook() = std::move(NewHook);
    return old;
}

TModalResult ShowMessageBox(const std::string& Text, const std::string& Caption, TMsgDlgButtons Buttons,
                            TMsgDlgType Type)
{
    if (Hook())
        return Hook()(Text, Caption, Buttons, Type);
    std::fprintf(stderr, "%s: %s\n", Caption.c_str(), Text.c_str());
    switch (Buttons) {
    case mbOKCancel: return mrCancel;
    case mbYesNo: return mrNo;
    default: return mrOk;
    }
}
