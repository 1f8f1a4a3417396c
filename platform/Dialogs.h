// Modal message boxes, reached through one replaceable hook: the window
// installs a real dialog, tests install a recorder, and a program without
// a user interface gets the safe answer (Cancel, No, OK) after printing the
// question on standard error.
#pragma once

#include <functional>
#include <string>

enum TMsgDlgButtons { mbOK, mbOKCancel, mbYesNo };
enum TMsgDlgType { mtNone, mtError, mtWarning, mtQuestion, mtInformation };
enum TModalResult { mrNone, mrOk, mrCancel, mrYes, mrNo };

using TMessageBoxHook = std::function<TModalResult(const std::string& Text, const std::string& Caption,
                                                   TMsgDlgButtons Buttons, TMsgDlgType Type)>;

// Installs the hook and returns the one it replaces.
TMessageBoxHook SetMessageBoxHook(TMessageBoxHook Hook);
TModalResult ShowMessageBox(const std::string& Text, const std::string& Caption, TMsgDlgButtons Buttons,
                            TMsgDlgType Type = mtNone);
