#include "Headless.h"

#include "Unit1.h"
#include "UserDialogs.h"

#include <QMetaObject>

#include <iomanip>
#include <string_view>

namespace {

// Prints each box as "caption: text" and keeps whether an error was shown.
class TConsoleDialogs : public IUserDialogs {
public:
    explicit TConsoleDialogs(std::ostream& out) : FOut(out) {}

    bool ErrorShown() const { return FErrorShown; }

    TModalResult MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                            TMsgDlgButtons buttons) override
    {
        FOut << caption << ": " << text << std::endl;
        FErrorShown = FErrorShown || type == mtError;
        switch (buttons) {
        case mbYesNo: return mrNo;
        case mbOKCancel: return mrCancel;
        case mbOK: break;
        }
        return mrOk;
    }

    std::optional<std::string> ChooseFolder(const std::string&, const std::string&, const TAcceptFolder&) override
    {
        return std::nullopt;
    }

private:
    std::ostream& FOut;
    bool FErrorShown = false;
};

// The bar as text. On a terminal one line is redrawn in place; elsewhere (a
// log of a scheduled run) a line is written at every tenth.
class TProgressPrinter {
public:
    TProgressPrinter(std::ostream& out, bool terminal) : FOut(out), FTerminal(terminal) {}

    void Show(int value, int maximum)
    {
        // No total yet: nothing to draw.
        if (maximum <= 0)
            return;
        const int percent = static_cast<int>(static_cast<long long>(value) * 100 / maximum);
        if (FTerminal) {
            Draw(percent, '\r');
            FLineOpen = true;
        } else if (percent / 10 != FLastTenth) {
            FLastTenth = percent / 10;
            Draw(percent, '\n');
        }
    }

    void Finish()
    {
        if (FLineOpen)
            FOut << '\n' << std::flush;
    }

private:
    void Draw(int percent, char lineEnd)
    {
        constexpr int Width = 40;
        const int filled = percent * Width / 100;
        if (lineEnd == '\r')
            FOut << '\r';
        FOut << '[' << std::string(filled, '#') << std::string(Width - filled, ' ') << "] " << std::setw(3) << percent
             << '%';
        if (lineEnd == '\n')
            FOut << '\n';
        FOut << std::flush;
    }

    std::ostream& FOut;
    bool FTerminal;
    bool FLineOpen = false;
    int FLastTenth = -1;
};

} // namespace

int RunHeadless(TForm1& form, const std::string& command, std::ostream& out, std::ostream& progress,
                bool progressIsTerminal)
{
    QPushButton* button = nullptr;
    if (command == "meta")
        button = form.Bottone1;
    else if (command == "normali")
        button = form.Bottone3;
    else if (command == "premium")
        button = form.btn1;
    if (!button) {
        out << "usage: velocarta --headless meta|normali|premium" << std::endl;
        return 2;
    }

    TConsoleDialogs dialogs(out);
    const TScopedUserDialogs scope(dialogs);
    TProgressPrinter printer(progress, progressIsTerminal);
    QProgressBar* bar = form.ProgressBar1;
    const auto show = [&printer, bar] { printer.Show(bar->value(), bar->maximum()); };
    // The progress handler sets the maximum first, then the value.
    const QMetaObject::Connection valueWatch = QObject::connect(bar, &QProgressBar::valueChanged, show);
    // The button's own handler, error display included.
    button->click();
    QObject::disconnect(valueWatch);
    printer.Finish();
    return dialogs.ErrorShown() ? 1 : 0;
}
