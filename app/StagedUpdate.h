// Puts a set of new files into the download folder all at once or not at
// all. The files are prepared in a hidden staging folder inside the download
// folder (so every move is a rename on one volume); a journal there tells a
// later run how to undo an update that was cut short by a kill, a power cut,
// a full disk or a folder that turned read-only.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

// One prepared file and the name it takes in the download folder.
struct TStagedFile {
    std::string Source;  // full name inside the staging folder
    std::string Name;    // plain file name in the download folder
};

class TStagedUpdate {
public:
    // The staging folder's name inside the download folder; the leading dot
    // hides it.
    static constexpr const char* StagingName = ".velocarta-update";
    // Where the replaced files go after the commit when their removal is
    // left to the caller.
    static constexpr const char* LeftoverName = ".velocarta-update.done";

    explicit TStagedUpdate(std::string folder);

    const std::string& Folder() const { return FFolder; }
    std::string StagingFolder() const;
    // Where the download lands, and where the archive is unpacked.
    std::string IncomingFolder() const;
    std::string UnpackFolder() const;

    // Ends what an earlier run left (Recover, and removes a leftover folder),
    // then makes an empty staging folder. Raises EInOutError.
    void Begin();

    // Moves each file into the folder, replacing a file of the same name, in
    // order. Either every file ends in place, or (after an error, which is
    // raised as EInOutError) the folder is as it was before. Replaced files
    // are kept in the staging folder until the last move succeeded. Removes
    // the staging folder on success, or with SetRemoveLater renames it to the
    // leftover folder that TakeLeftover names.
    void Apply(const std::vector<TStagedFile>& files);

    // Removing hundreds of megabytes of replaced files can take longer than
    // the whole update on a busy disk; the update is complete before it, so
    // a caller may do it on another thread.
    void SetRemoveLater(bool later) { FRemoveLater = later; }
    // The leftover folder of the last Apply ("" when there is none), once.
    std::string TakeLeftover() { return std::exchange(FLeftover, std::string()); }
    static void RemoveLeftover(const std::string& leftover) noexcept;

    // Removes the staging folder; an update under way is undone first. Never
    // raises: what cannot be removed now is removed by the next Begin.
    void Discard() noexcept;

    // An update cut short (its journal still there) is undone: every file
    // the folder had before is back, every file it moved in is gone. Then
    // the staging folder is removed. Raises EInOutError when the undo
    // cannot finish (it can be run again later).
    static void Recover(const std::string& folder);
    // Whether a staging folder (with or without a journal) is left.
    static bool Pending(const std::string& folder);

    // Called with 1, 2, 3, ... before each step that changes the disk during
    // Apply; for tests that stop the process there.
    using TStepHook = std::function<void(int step)>;
    void SetStepHook(TStepHook hook) { FStepHook = std::move(hook); }

private:
    void Step();

    std::string FFolder;
    TStepHook FStepHook;
    int FStep = 0;
    bool FRemoveLater = false;
    std::string FLeftover;
};
