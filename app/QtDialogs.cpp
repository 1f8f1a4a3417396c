/*
 * Shows the program's message boxes and its folder chooser on Qt Widgets, each modal over the
 * active window. MessageBox maps the dialog type to a Qt icon and the button set to Qt's standard
 * buttons, shows the text as plain text, and maps the pressed button back. ChooseFolder runs a
 * folder tree whose OK first passes the typed path to the caller's check. It returns that path, or
 * no value when the user cancels.
 */
#include "QtDialogs.h"

#include "WindowTexts.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeView>


namespace {

// mtNone, and any value not listed, gives no icon.
QMessageBox::Icon IconOf(TMsgDlgType type)
{
    switch (type) {
    case mtWarning: return QMessageBox::Warning;
    case mtError: return QMessageBox::Critical;
    case mtInformation: return QMessageBox::Information;
    case mtQuestion: return QMessageBox::Question;
    case mtNone: break;
    }
    return QMessageBox::NoIcon;
}

// The folder chooser: a folder tree, the chosen folder's files greyed out,
// and an editable path field that follows the tree and may be overtyped.
// "OK" stays enabled whatever the field holds: a folder that does not exist
// yet is the caller's question to ask, while the chooser is still open.
class TFolderChooser : public QDialog {
public:
    TFolderChooser(QWidget* parent, const QString& startFolder, const IUserDialogs::TAcceptFolder& acceptOk)
        : QDialog(parent), FAcceptOk(acceptOk)
    {
        auto* folderModel = new QFileSystemModel(this);
        // Folders and drives only; without QDir::Hidden, hidden folders are not listed.
        folderModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
        folderModel->setRootPath(QDir::rootPath());
        auto* fileModel = new QFileSystemModel(this);
        // The file list shows files, hidden ones included, but no folders.
        fileModel->setFilter(QDir::Files | QDir::Hidden);

        FPath = new QLineEdit(startFolder, this);
        FPath->setObjectName("DirectoryName");
        auto* folders = new QTreeView(this);
        folders->setObjectName("Directories");
        folders->setModel(folderModel);
        // Column 0 holds the name; hiding the rest leaves a tree of names only.
        for (int column = 1; column < folderModel->columnCount(); ++column)
            folders->hideColumn(column);
        folders->setHeaderHidden(true);
        auto* files = new QListView(this);
        files->setObjectName("Files");
        files->setModel(fileModel);
        // setRootPath returns the index of the path, which becomes the list's root.
        files->setRootIndex(fileModel->setRootPath(startFolder));
        // The list is for looking only: no file can be picked.
        files->setEnabled(false);

        // The start folder is selected before the currentChanged handler below is connected, so
        // this selection neither stops the following nor rewrites the field.
        const QModelIndex start = folderModel->index(startFolder);
        folders->setCurrentIndex(start);
        folders->scrollTo(start);
        // The tree fills in the background, and each batch of rows (with
        // the model's re-sort after it) moves the start folder: bring it back
        // into view until the user takes the tree in hand.
        const QString startPath = QDir::cleanPath(QFileInfo(startFolder).absoluteFilePath());
        // The tree is the connection's context, so the connection ends when the tree is destroyed.
        const auto followStart = [this, folders, folderModel, startPath] {
            if (FFollowStart)
                folders->scrollTo(folderModel->index(startPath), QAbstractItemView::PositionAtCenter);
        };
        connect(folderModel, &QAbstractItemModel::rowsInserted, folders, followStart);
        connect(folderModel, &QAbstractItemModel::layoutChanged, folders, followStart);
        // Expanding or collapsing stops the following, so the view is not pulled back while the
        // user browses.
        connect(folders, &QTreeView::expanded, this, [this] { FFollowStart = false; });
        connect(folders, &QTreeView::collapsed, this, [this] { FFollowStart = false; });
        connect(folders->selectionModel(), &QItemSelectionModel::currentChanged, this,
                [this, folderModel, fileModel, files](const QModelIndex& current) {
                    FFollowStart = false;
                    // The field shows native separators (backslashes on Windows), and the greyed
                    // file list follows the selected folder.
                    const QString path = QDir::toNativeSeparators(folderModel->filePath(current));
                    FPath->setText(path);
                    files->setRootIndex(fileModel->setRootPath(path));
                });

        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        buttons->button(QDialogButtonBox::Ok)->setText(ChooserOkCaption);
        buttons->button(QDialogButtonBox::Cancel)->setText(ChooserCancelCaption);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

        auto* nameLabel = new QLabel(FolderNameLabel, this);
        // The & in each label's text gives an Alt shortcut that moves focus to its buddy.
        nameLabel->setBuddy(FPath);
        auto* foldersLabel = new QLabel("&Cartelle:", this);
        foldersLabel->setBuddy(folders);
        auto* filesLabel = new QLabel("&File: (*.*)", this);
        filesLabel->setBuddy(files);
        filesLabel->setEnabled(false);
        // The name label and field span both columns at the top, folders are on the left with
        // files on the right, and the buttons span the bottom.
        auto* grid = new QGridLayout(this);
        grid->addWidget(nameLabel, 0, 0, 1, 2);
        grid->addWidget(FPath, 1, 0, 1, 2);
        grid->addWidget(foldersLabel, 2, 0);
        grid->addWidget(filesLabel, 2, 1);
        grid->addWidget(folders, 3, 0);
        grid->addWidget(files, 3, 1);
        grid->addWidget(buttons, 4, 0, 1, 2);
        resize(520, 380);
    }

    const std::string& Chosen() const { return FChosen; }

    // Both the OK button and Enter reach accept. When the check refuses, the dialog stays open
    // with the text as typed, and the result is left unset.
    void accept() override
    {
        // The field's text as typed is the result.
        const std::string path = FPath->text().toStdString();
        if (!FAcceptOk(path))
            return;
        FChosen = path;
        QDialog::accept();
    }

private:
    IUserDialogs::TAcceptFolder FAcceptOk;
    QLineEdit* FPath;
    // True until the user expands, collapses or moves the tree's selection.
    bool FFollowStart = true;
    std::string FChosen;
};

} // namespace

TModalResult TQtUserDialogs::MessageBox(const std::string& caption, const std::string& text, TMsgDlgType type,
                                        TMsgDlgButtons buttons)
{
    // Any button set other than mbYesNo or mbOKCancel shows OK alone.
    QMessageBox::StandardButtons shown = QMessageBox::Ok;
    if (buttons == mbYesNo)
        shown = QMessageBox::Yes | QMessageBox::No;
    else if (buttons == mbOKCancel)
        shown = QMessageBox::Ok | QMessageBox::Cancel;
    QMessageBox box(IconOf(type), QString::fromStdString(caption), QString::fromStdString(text), shown,
                    QApplication::activeWindow());
    // Plain text, so characters such as < and & in a file name are shown as they are.
    box.setTextFormat(Qt::PlainText);
    switch (box.exec()) {
    case QMessageBox::Ok: return mrOk;
    case QMessageBox::Yes: return mrYes;
    case QMessageBox::No: return mrNo;
    // Any other result, Cancel included, gives mrCancel.
    default: return mrCancel;
    }
}

std::optional<std::string> TQtUserDialogs::ChooseFolder(const std::string& caption, const std::string& startFolder,
                                                        const TAcceptFolder& acceptOk)
{
    TFolderChooser chooser(QApplication::activeWindow(), QString::fromStdString(startFolder), acceptOk);
    chooser.setWindowTitle(QString::fromStdString(caption));
    // Cancel, or closing the window, gives no value.
    if (chooser.exec() != QDialog::Accepted)
        return std::nullopt;
    return chooser.Chosen();
}
