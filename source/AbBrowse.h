// Knowing which archive a file holds, and the browser component that opens
// it and hands it the user's settings and handlers.
#pragma once

#include "AbArcTyp.h"
#include "Classes.h"

#include <cstdint>
#include <memory>
#include <string>

enum TAbArchiveType : int {
    atUnknown,
    atZip,
    atSpannedZip,
    atSelfExtZip,
    atTar,
    atGzip,
    atGzippedTar,
    atCab,
    atBzip2,
    atBzippedTar,
    // Beyond the classic set; appended so stored values keep their meaning.
    atXz,
    atXzTar,
    atZstd,
    atZstdTar,
};

struct TAbZipLocation;

// The guess from the name's extension, checked (or refined) by the content
// when the file exists and is not empty. AssertType skips the guess.
// ZipFound, when given, receives where a zip's directory end was found, for
// the archive to read it without searching again.
TAbArchiveType DetectTypeByName(const std::string& FileName, TAbArchiveType AssertType = atUnknown,
                                TAbZipLocation* ZipFound = nullptr);
// The first probe that recognises the stream, in a fixed order.
TAbArchiveType DetectTypeByContent(TStream& Stream, TAbZipLocation* ZipFound = nullptr);
// The extension table alone.
TAbArchiveType GuessTypeByExtension(const std::string& FileName);

// Each probe restores the stream's position; a short read means atUnknown.
TAbArchiveType ProbeZip(TStream& Stream);
TAbArchiveType ProbeSelfExtractingZip(TStream& Stream);
TAbArchiveType ProbeTar(TStream& Stream);
TAbArchiveType ProbeGzip(TStream& Stream);
TAbArchiveType ProbeBzip2(TStream& Stream);
TAbArchiveType ProbeXz(TStream& Stream);
TAbArchiveType ProbeZstd(TStream& Stream);
// Checks the cabinet header ("MSCF", version 1.3) itself.
TAbArchiveType ProbeCabinet(TStream& Stream);

// A progress display the components can drive.
class IAbProgressMeter {
public:
    virtual ~IAbProgressMeter() = default;
    virtual void UpdateMeter(std::uint8_t Progress) = 0;
    virtual void ClearMeter() = 0;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

class TAbBaseComponent : public TObject {
public:
    std::string Version() const { return "5.0"; }
    void SetVersion(const std::string&) {}
};

// Opens archives of every known kind and forwards their events.
class TAbBaseBrowser : public TAbBaseComponent {
public:
    TAbBaseBrowser() = default;
    ~TAbBaseBrowser() override;
    TAbBaseBrowser(const TAbBaseBrowser&) = delete;
    TAbBaseBrowser& operator=(const TAbBaseBrowser&) = delete;

    // Opening and closing.
    const std::string& FileName() const { return FFileName; }
    virtual void SetFileName(const std::string& Value);
    void OpenArchive(const std::string& aFileName) { SetFileName(aFileName); }
    void CloseArchive();
    // Opens an archive on a caller's stream (not owned); none closes.
    void SetStream(TStream* Value);
    TStream* Stream() const;
    TAbArchive* ZipArchive() const { return FArchive.get(); }

    // Settings, handed on at once to an open archive.
    const std::string& BaseDirectory() const { return FBaseDirectory; }
    void SetBaseDirectory(const std::string& Value);
    const std::string& LogFile() const { return FLogFile; }
    void SetLogFile(const std::string& Value);
    bool Logging() const { return FLogging; }
    void SetLogging(bool Value);
    const std::string& TempDirectory() const { return FTempDirectory; }
    void SetTempDirectory(const std::string& Value);
    IAbProgressMeter* ItemProgressMeter() const { return FItemProgressMeter; }
    void SetItemProgressMeter(IAbProgressMeter* Value) { FItemProgressMeter = Value; }
    IAbProgressMeter* ArchiveProgressMeter() const { return FArchiveProgressMeter; }
    void SetArchiveProgressMeter(IAbProgressMeter* Value) { FArchiveProgressMeter = Value; }
    // A meter that goes away is forgotten.
    void Notification(IAbProgressMeter* Removed);
    TAbArchiveType ArchiveType() const { return FArchiveType; }
    // Refused with EAbArchiveBusy while the open archive is invalid.
    void SetArchiveType(TAbArchiveType Value);
    bool ForceType() const { return FForceType; }
    void SetForceType(bool Value) { FForceType = Value; }

    // Queries.
    int Count() const { return FArchive ? FArchive->Count() : 0; }
    TAbArchiveStatus Status() const { return FArchive ? FArchive->Status() : asInvalid; }
    // EAbNoArchive without an open archive.
    virtual TAbArchiveItem* GetItem(int Index) const;
    TAbArchiveItem* Items(int Index) const { return GetItem(Index); }
    int FindItem(TAbArchiveItem* aItem) const { return FArchive ? FArchive->FindItem(aItem) : -1; }
    int FindFile(const std::string& aFileName) const { return FArchive ? FArchive->FindFile(aFileName) : -1; }

    // Tagging; EAbNoArchive without an open archive.
    void TagItems(const std::string& FileMask);
    void UnTagItems(const std::string& FileMask);
    void ClearTags();

    // Events.
    const TAbArchiveProgressEvent& OnArchiveProgress() const { return FOnArchiveProgress; }
    void SetOnArchiveProgress(TAbArchiveProgressEvent Value) { FOnArchiveProgress = std::move(Value); }
    const TAbArchiveItemProgressEvent& OnArchiveItemProgress() const { return FOnArchiveItemProgress; }
    void SetOnArchiveItemProgress(TAbArchiveItemProgressEvent Value) { FOnArchiveItemProgress = std::move(Value); }
    const TNotifyEvent& OnChange() const { return FOnChange; }
    void SetOnChange(TNotifyEvent Value) { FOnChange = std::move(Value); }
    const TAbArchiveItemConfirmEvent& OnConfirmProcessItem() const { return FOnConfirmProcessItem; }
    void SetOnConfirmProcessItem(TAbArchiveItemConfirmEvent Value) { FOnConfirmProcessItem = std::move(Value); }
    const TAbArchiveEvent& OnLoad() const { return FOnLoad; }
    void SetOnLoad(TAbArchiveEvent Value) { FOnLoad = std::move(Value); }
    const TAbArchiveItemFailureEvent& OnProcessItemFailure() const { return FOnProcessItemFailure; }
    void SetOnProcessItemFailure(TAbArchiveItemFailureEvent Value) { FOnProcessItemFailure = std::move(Value); }
    const TAbRequestImageEvent& OnRequestImage() const { return FOnRequestImage; }
    virtual void SetOnRequestImage(TAbRequestImageEvent Value);

protected:
    virtual void ResetProgressMeters();
    virtual void ForwardItemProgress(TAbArchiveItem* Item, std::uint8_t Progress, bool& Abort);
    virtual void ForwardArchiveProgress(std::uint8_t Progress, bool& Abort);
    virtual void NotifyChange();
    virtual void ForwardConfirmProcessItem(TAbArchiveItem* Item, TAbProcessType ProcessType, bool& Confirm);
    virtual void NotifyLoad();
    virtual void ForwardProcessItemFailure(TAbArchiveItem* Item, TAbProcessType ProcessType, TAbErrorClass ErrorClass,
                                           int ErrorCode);
    // Hands the settings and forwarders to a newly opened archive.
    virtual void ConfigureArchive();
    // The archive object for a detected type; EAbUnhandledType for none.
    virtual std::unique_ptr<TAbArchive> CreateArchive(TAbArchiveType Type, const std::string& Name, TStream* Stream);
    void RequireArchive() const;
    void ReleaseArchive();

    std::unique_ptr<TAbArchive> FArchive;
    std::int32_t FSpanningThreshold = 0;
    IAbProgressMeter* FItemProgressMeter = nullptr;
    IAbProgressMeter* FArchiveProgressMeter = nullptr;
    std::string FBaseDirectory;
    std::string FFileName;
    std::string FLogFile;
    bool FLogging = false;
    TAbArchiveProgressEvent FOnArchiveProgress;
    TAbArchiveItemProgressEvent FOnArchiveItemProgress;
    TNotifyEvent FOnChange;
    TAbArchiveItemConfirmEvent FOnConfirmProcessItem;
    TAbArchiveEvent FOnLoad;
    TAbArchiveItemFailureEvent FOnProcessItemFailure;
    TAbRequestImageEvent FOnRequestImage;
    std::string FTempDirectory;
    TAbArchiveType FArchiveType = atUnknown;
    bool FForceType = false;

private:
    void OpenDetected(TAbArchiveType Type, const std::string& Name, TStream* Stream, const TAbZipLocation& ZipFound);
};
