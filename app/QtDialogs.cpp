#include "QtDialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

namespace {

QMessageBox::Icon IconOf(TMsgDlgType type)
{
    switch (type) {
    case mtWarning: return QMessageBox::Warning;
    case mtError: return QMessageBox::Critical;
    case mtInformation: return QMessageBox::Information;
    case mtConfirmation: return QMessageBox::Question;
    case mtCustom: break;
    }
    return QMessageBox::NoIcon;
}

// Qt's own file dialog in folder mode. Its "OK" asks the caller before
// closing, so the creation question comes while the chooser is still open
// and a "No" leaves it open with the typed path.
class TFolderChooser : public QFileDialog {
public:
    TFolderChooser(QWidget* parent, const IUserDialogs::TAcceptFolder& acceptOk) : QFileDialog(parent), FAcceptOk(acceptOk)
    {
        setFileMode(QFileDialog::Directory);
        setOption(QFileDialog::DontUseNativeDialog);
        setLabelText(QFileDialog::FileName, "Directory &Name:");
        setLabelText(QFileDialog::Accept, "OK");
        setLabelText(QFileDialog::Reject, "Cancel");
    }

    const std::string& Chosen() const { return FChosen; }

    void accept() override
    {
        // An empty path field stands for the folder on show.
        const QStringList selected = selectedFiles();
        const std::string path = selected.isEmpty() ? std::string() : QDir::toNativeSeparators(selected.first()).toStdString();
        if (!FAcceptOk(path))
            return;
        FChosen = path;
        // Skip QFileDialog's own check, which refuses a folder not yet made.
        QDialog::accept();
    }

private:
    IUserDialogs::TAcceptFolder FAcceptOk;
    std::string FChosen;
};

} // namespace

TModalResult TQtUserDialogs::MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                                        TMsgDlgButtons buttons)
{
    QMessageBox box(IconOf(type), QString::fromStdString(caption), QString::fromStdString(text),
                    buttons == mbYesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    switch (box.exec()) {
    case QMessageBox::Ok: return mrOk;
    case QMessageBox::Yes: return mrYes;
    case QMessageBox::No: return mrNo;
    default: return mrCancel;
    }
}

std::optional<std::string> TQtUserDialogs::ChooseFolder(const std::string& caption, const std::string& startFolder,
                                                        const TAcceptFolder& acceptOk)
{
    TFolderChooser chooser(QApplication::activeWindow(), acceptOk);
    chooser.setWindowTitle(QString::fromStdString(caption));
    chooser.setDirectory(QString::fromStdString(startFolder));
    if (chooser.exec() != QDialog::Accepted)
        return std::nullopt;
    return chooser.Chosen();
}
