// Stands in for the program's message boxes and folder chooser: records what
// would be shown and answers from a script.
#pragma once

#include "UserDialogs.h"

#include <deque>
#include <string>
#include <vector>

struct TShownBox {
    std::string Caption;
    std::string Text;
    TMsgDlgType Type;
    TMsgDlgButtons Buttons;
};

class TFakeDialogs : public IUserDialogs {
public:
    // Answers to questions, in order; a box without a queued answer gets its
    // first button (OK, Yes).
    std::deque<TModalResult> Answers;
    std::vector<TShownBox> Boxes;

    // What the user types into the chooser's path field before each "OK";
    // when the list runs out, the user presses "Cancel".
    std::deque<std::string> TypedFolders;
    std::vector<std::string> ChooserCaptions;
    std::vector<std::string> ChooserStarts;

    TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons buttons) override
    {
        Boxes.push_back({caption, text, type, buttons});
        if (Answers.empty())
            return buttons == mbYesNo ? mrYes : mrOk;
        const TModalResult answer = Answers.front();
        Answers.pop_front();
        return answer;
    }

    std::optional<std::string> ChooseFolder(const std::string& caption, const std::string& startFolder,
                                            const TAcceptFolder& acceptOk) override
    {
        ChooserCaptions.push_back(caption);
        ChooserStarts.push_back(startFolder);
        while (!TypedFolders.empty()) {
            const std::string typed = TypedFolders.front();
            TypedFolders.pop_front();
            if (acceptOk(typed))
                return typed;
        }
        return std::nullopt;
    }

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const auto& box : Boxes)
            texts.push_back(box.Text);
        return texts;
    }
};
