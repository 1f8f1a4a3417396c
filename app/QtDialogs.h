// The message boxes and the folder chooser on Qt Widgets.
#pragma once

#include "UserDialogs.h"

class TQtUserDialogs : public IUserDialogs {
public:
    TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons buttons) override;
    std::optional<std::string> ChooseFolder(const std::string& caption, const std::string& startFolder,
                                            const TAcceptFolder& acceptOk) override;
};
