// The format-independent archive: items, the owning item list with its name
// hash, extra-field blocks, the stream reader base of tar and gzip, and
// TAbArchive with its extraction loop. Every format derives from these.
#pragma once

#include "AbExcept.h"
#include "AbLimits.h"
#include "Classes.h"
#include "SysUtils.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

// --- Enumerations and sets -------------------------------------------------------

enum TAbArchiveStatus { asInvalid, asIdle, asBusy };
// Pending change of an item.
enum TAbArchiveAction { aaFailed, aaNone, aaAdd, aaDelete, aaFreshen, aaMove, aaReplace, aaStreamAdd };
// Operation named in confirmations, failures and log lines.
enum TAbProcessType { ptAdd, ptDelete, ptExtract, ptFreshen, ptMove, ptReplace, ptFoundUnhandled };
enum TAbExtractOption { eoCreateDirs, eoRestorePath };
enum TAbStoreOption { soStripDrive, soStripPath, soRemoveDots, soRecurse, soFreshen, soReplace };

// A small set over an enumeration with at most 32 values.
template <class E>
class TAbSet {
public:
    constexpr TAbSet() = default;
    constexpr TAbSet(std::initializer_list<E> values)
    {
        for (E v : values)
            FBits |= Bit(v);
    }
    constexpr bool Contains(E v) const { return (FBits & Bit(v)) != 0; }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr TAbSet& Include(E v) { FBits |= Bit(v); return *this; }
    constexpr TAbSet& Exclude(E v) { FBits &= ~Bit(v); return *this; }
    friend constexpr bool operator==(TAbSet a, TAbSet b) { return a.FBits == b.FBits; }

private:
    static constexpr std::uint32_t Bit(E v) { return std::uint32_t{1} << static_cast<unsigned>(v); }
    std::uint32_t FBits = 0;
};

using TAbExtractOptions = TAbSet<TAbExtractOption>;
using TAbStoreOptions = TAbSet<TAbStoreOption>;

class TAbArchiveItem;

// --- Events (an empty function is an unbound event) ----------------------------------

using TAbArchiveEvent = std::function<void(TObject* Sender)>;
using TAbArchiveConfirmEvent = std::function<void(TObject* Sender, bool& Confirm)>;
using TAbArchiveProgressEvent = std::function<void(TObject* Sender, std::uint8_t Progress, bool& Abort)>;
using TAbArchiveItemProgressEvent =
    std::function<void(TObject* Sender, TAbArchiveItem* Item, std::uint8_t Progress, bool& Abort)>;
using TAbArchiveItemConfirmEvent =
    std::function<void(TObject* Sender, TAbArchiveItem* Item, TAbProcessType ProcessType, bool& Confirm)>;
using TAbConfirmOverwriteEvent = std::function<void(std::string& Name, bool& Confirm)>;
using TAbArchiveItemFailureEvent = std::function<void(
    TObject* Sender, TAbArchiveItem* Item, TAbProcessType ProcessType, TAbErrorClass ErrorClass, int ErrorCode)>;
using TAbProgressEvent = std::function<void(std::uint8_t Progress, bool& Abort)>;
using TAbRequestImageEvent =
    std::function<void(TObject* Sender, int ImageNumber, std::string& ImageName, bool& Abort)>;
// The shapes of a format's pluggable per-item routines.
using TAbArchiveItemExtractEvent =
    std::function<void(TObject* Sender, TAbArchiveItem* Item, const std::string& NewName)>;
using TAbArchiveItemExtractToStreamEvent =
    std::function<void(TObject* Sender, TAbArchiveItem* Item, TStream& OutStream)>;
using TAbArchiveItemTestEvent = std::function<void(TObject* Sender, TAbArchiveItem* Item)>;

// Why the extraction loop left an item unwritten on its own accord.
enum TAbSkipReason {
    srUnsafePath, // the stored name would leave the base directory or is no file name
    srLinkInPath, // the output path passes through a symbolic link
};
using TAbArchiveItemSkipEvent = std::function<void(TObject* Sender, TAbArchiveItem* Item, TAbSkipReason Reason)>;

// --- TAbArchiveItem ------------------------------------------------------------------

// One entry of an archive. A format's item overrides the accessors whose
// values live in its own header records.
class TAbArchiveItem : public TObject {
public:
    TAbArchiveItem() = default;
    TAbArchiveItem(const TAbArchiveItem&) = delete;
    TAbArchiveItem& operator=(const TAbArchiveItem&) = delete;

    virtual std::int64_t CompressedSize() const { return FCompressedSize; }
    virtual std::uint32_t CRC32() const { return FCRC32; }
    virtual std::uint32_t ExternalFileAttributes() const { return FExternalFileAttributes; }
    virtual std::string FileName() const { return HeldFileName(); }
    virtual bool IsDirectory() const { return false; }
    virtual bool IsEncrypted() const { return FIsEncrypted; }
    virtual std::uint16_t LastModFileDate() const { return FLastModFileDate; }
    virtual std::uint16_t LastModFileTime() const { return FLastModFileTime; }
    // The directory attribute for a directory, else nothing.
    virtual std::uint32_t NativeFileAttributes() const;
    virtual std::int64_t UncompressedSize() const { return FUncompressedSize; }

    virtual void SetCompressedSize(std::int64_t Value) { FCompressedSize = Value; }
    virtual void SetCRC32(std::uint32_t Value) { FCRC32 = Value; }
    virtual void SetExternalFileAttributes(std::uint32_t Value) { FExternalFileAttributes = Value; }
    virtual void SetFileName(const std::string& Value) { HoldFileName(Value); }
    virtual void SetIsEncrypted(bool Value) { FIsEncrypted = Value; }
    virtual void SetLastModFileDate(std::uint16_t Value) { FLastModFileDate = Value; }
    virtual void SetLastModFileTime(std::uint16_t Value) { FLastModFileTime = Value; }
    virtual void SetUncompressedSize(std::int64_t Value) { FUncompressedSize = Value; }

    // Raises EConvertError when the stored stamp is not a real date and time.
    virtual TDateTime LastModTimeAsDateTime() const;
    virtual void SetLastModTimeAsDateTime(TDateTime Value);

    TAbArchiveAction Action() const { return FAction; }
    void SetAction(TAbArchiveAction Value) { FAction = Value; }
    // A format may derive it from the name instead of holding a copy.
    virtual std::string DiskFileName() const { return FDiskFileName ? *FDiskFileName : std::string(); }
    void SetDiskFileName(const std::string& Value)
    {
        FDiskFileName = Value.empty() ? nullptr : std::make_unique<std::string>(Value);
    }
    bool Tagged() const { return FTagged; }
    void SetTagged(bool Value) { FTagged = Value; }
    // The directory part of DiskFileName with its trailing separator.
    std::string DiskPath() const;
    std::string StoredPath() const { return DiskPath(); }

    bool MatchesDiskName(const std::string& FileMask) const;
    bool MatchesStoredName(const std::string& FileMask) const;
    // FileMask is a list of masks separated by ';' or ',', each trimmed of
    // blanks and control characters; an empty FileMask matches nothing.
    bool MatchesStoredNameEx(const std::string& FileMask) const;

    // Next item in the same hash bucket; maintained by TAbArchiveList only.
    TAbArchiveItem* NextItem = nullptr;

protected:
    void HoldFileName(std::string Value)
    {
        FFileName = Value.empty() ? nullptr : std::make_unique<std::string>(std::move(Value));
    }
    const std::string& HeldFileName() const
    {
        static const std::string none;
        return FFileName ? *FFileName : none;
    }

    // Wide fields first, the narrow ones packed at the end: an archive may
    // hold a hundred thousand items, and a format's item may fill the space
    // left after them.
    std::int64_t FCompressedSize = 0;
    std::int64_t FUncompressedSize = 0;
    // Held apart: an archive of many items keeps one per item, and a format
    // may derive it from the name instead (none held then).
    std::unique_ptr<std::string> FDiskFileName;
    // Held apart too: a zip item's name usually lives in its record alone.
    std::unique_ptr<std::string> FFileName;
    TAbArchiveAction FAction = aaNone;
    std::uint32_t FCRC32 = 0;
    std::uint32_t FExternalFileAttributes = 0;
    std::uint16_t FLastModFileTime = 0;
    std::uint16_t FLastModFileDate = 0;
    bool FIsEncrypted = false;
    bool FTagged = false;
};

// --- TAbArchiveList ------------------------------------------------------------------

class TAbArchiveList;

// Walks the list in order: MoveNext, then Current.
class TAbArchiveListEnumerator {
public:
    explicit TAbArchiveListEnumerator(const TAbArchiveList& List) : FList(&List) {}
    bool MoveNext();
    TAbArchiveItem* Current() const;

private:
    int FIndex = -1;
    const TAbArchiveList* FList;
};

// The owning, ordered list of an archive's items with a 1021-bucket name
// hash. Names compare case-insensitively for ASCII letters only; the hash
// upper-cases further, so equal names always share a bucket.
class TAbArchiveList {
public:
    static constexpr std::size_t BucketCount = 1021;

    TAbArchiveList();
    ~TAbArchiveList();
    TAbArchiveList(const TAbArchiveList&) = delete;
    TAbArchiveList& operator=(const TAbArchiveList&) = delete;

    // Appends the item and links it at the head of its bucket; returns its index.
    int Add(std::unique_ptr<TAbArchiveItem> Item);
    void Clear();
    void Delete(int Index);
    // Index of the most recently added item of that name, or -1.
    int Find(const std::string& FN) const;
    // Whether an item of that name is present and not queued for deletion.
    bool IsActiveDupe(const std::string& FN) const;
    // Index errors raise EListError "List index out of bounds (%d)".
    TAbArchiveItem* Get(int Index) const;
    TAbArchiveItem* operator[](int Index) const { return Get(Index); }
    // Frees the item at Index and puts Item in its place.
    void Put(int Index, std::unique_ptr<TAbArchiveItem> Item);
    // Gives the item at Index a new stored name and moves it to that name's bucket.
    void Rename(int Index, const std::string& NewName);
    int Count() const { return static_cast<int>(FList.size()); }
    // Room for Count items without moving the list.
    void Reserve(int Count) { FList.reserve(static_cast<std::size_t>(std::max(Count, 0))); }

    TAbArchiveListEnumerator GetEnumerator() const { return TAbArchiveListEnumerator(*this); }

    // Range-for over the items in order.
    class Iterator {
    public:
        Iterator(const TAbArchiveList* List, int Index) : FList(List), FIndex(Index) {}
        TAbArchiveItem* operator*() const { return FList->FList[static_cast<std::size_t>(FIndex)].get(); }
        Iterator& operator++() { ++FIndex; return *this; }
        bool operator!=(const Iterator& Other) const { return FIndex != Other.FIndex; }

    private:
        const TAbArchiveList* FList;
        int FIndex;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, Count()); }

    // The bucket of a name: ELF hash over the UTF-16 units of the upper-cased name.
    static std::size_t BucketOf(const std::string& FileName);

private:
    void CheckIndex(int Index) const;
    void Link(TAbArchiveItem* Item);
    void Unlink(TAbArchiveItem* Item);

    std::vector<std::unique_ptr<TAbArchiveItem>> FList;
    std::array<TAbArchiveItem*, BucketCount> HashTable{};
};

// --- TAbExtraField ---------------------------------------------------------------------

// A block of tagged sub-fields: 16-bit identifier, 16-bit data size, data;
// little-endian and packed.
class TAbExtraField {
public:
    TAbExtraField() = default;
    virtual ~TAbExtraField() = default;
    TAbExtraField(const TAbExtraField&) = delete;
    TAbExtraField& operator=(const TAbExtraField&) = delete;

    const std::vector<std::uint8_t>& Buffer() const { return FBuffer; }
    void SetBuffer(std::vector<std::uint8_t> Value);
    // Walking may cut an overlong last sub-field in the buffer, hence not const.
    int Count();

    // Data points into the buffer and stays valid until the next change.
    bool Get(std::uint16_t aID, const std::uint8_t*& aData, std::uint16_t& aDataSize);
    // A copy of the data in a new stream positioned at 0.
    bool GetStream(std::uint16_t aID, std::unique_ptr<TMemoryStream>& aStream);
    bool Has(std::uint16_t aID);
    std::uint16_t GetID(int aIndex);

    void Put(std::uint16_t aID, const void* aData, std::uint16_t aDataSize);
    void Delete(std::uint16_t aID);
    void Clear();
    void Assign(const TAbExtraField& aSource);
    void CloneFrom(TAbExtraField& aSource, std::uint16_t aID);
    // Reads exactly aSize bytes; a short read raises EReadError.
    void LoadFromStream(TStream& aStream, std::size_t aSize);

protected:
    // Called after every change.
    virtual void NotifyChanged() {}

    std::vector<std::uint8_t> FBuffer;

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    bool NextSubField(std::size_t& Position);
    std::size_t FindSubField(std::uint16_t aID);
    std::uint16_t SizeAt(std::size_t Position) const;
    std::uint16_t IDAt(std::size_t Position) const;
};

// --- TAbArchiveStreamHelper -----------------------------------------------------------

// Base of the tar and gzip stream readers.
class TAbArchiveStreamHelper : public TObject {
public:
    // Raises Exception "nil stream" without a stream.
    explicit TAbArchiveStreamHelper(TStream* AStream);

    virtual void ExtractItemData(TStream& AStream) = 0;
    virtual bool FindFirstItem() = 0;
    virtual bool FindNextItem() = 0;
    virtual void ReadHeader() = 0;
    virtual void ReadTail() = 0;
    virtual bool SeekItem(int Index) = 0;
    virtual void WriteArchiveHeader() = 0;
    virtual void WriteArchiveItem(TStream& AStream) = 0;
    virtual void WriteArchiveTail() = 0;
    virtual int GetItemCount() = 0;

protected:
    TStream* FStream;
};

// --- TAbItemProgressStream -----------------------------------------------------------

// The output of one item for formats whose decoders report no progress of
// their own: writes pass on to Dest and the share of ExpectedSize written so
// far goes to OnProgress, once per new percentage. An abort from there
// raises EAbUserAbort.
class TAbItemProgressStream : public TStream {
public:
    TAbItemProgressStream(TStream& Dest, std::int64_t ExpectedSize, TAbProgressEvent OnProgress);
    std::size_t Read(void* Buffer, std::size_t Count) override;
    std::size_t Write(const void* Buffer, std::size_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;

private:
    TStream& FDest;
    std::int64_t FExpectedSize;
    std::int64_t FWritten = 0;
    int FReported = -1;
    TAbProgressEvent FOnProgress;
};

// --- TAbArchive ------------------------------------------------------------------------

// An archive file opened by name: buffered when it is only read.
std::unique_ptr<TFileStream> OpenArchiveFile(const std::string& FileName, std::uint16_t Mode);

// The archive a format reads: its item list, name lookup, mask selection and
// the extraction loop with its confirmation, progress and failure events.
//
// The two constructors are the base initialisation; a format's constructors
// forward to them and then set its own defaults.
class TAbArchive : public TObject {
public:
    // Opens FileName with the file-open Mode as the archive's own stream.
    TAbArchive(const std::string& FileName, std::uint16_t Mode);
    // Works on a caller's stream, which the archive does not own.
    TAbArchive(TStream& aStream, const std::string& aArchiveName);
    ~TAbArchive() override;
    TAbArchive(const TAbArchive&) = delete;
    TAbArchive& operator=(const TAbArchive&) = delete;

    // --- What a format supplies.
    virtual std::unique_ptr<TAbArchiveItem> CreateItem(const std::string& FileName) = 0;
    // Writes item Index to the file UseName (for a directory item: creates it).
    virtual void ExtractItemToFile(int Index, const std::string& UseName) = 0;
    virtual void ExtractItemToStream(int Index, TStream& aStream) = 0;
    // Fills ItemList from FStream; sets asInvalid before raising on data that
    // is not an archive of its kind.
    virtual void LoadItems() = 0;
    // Must accept an archive without items.
    virtual void SaveItems() = 0;
    virtual void TestItem(int Index) = 0;
    // Raises, before anything is written, when the archive's layout is one
    // that must not be unpacked at all; the extraction loops and the
    // single-item operations begin with it.
    virtual void CheckLayout() {}

    // --- Event firing. Each presets its in/out arguments.
    virtual void DoProcessItemFailure(TAbArchiveItem* Item, TAbProcessType ProcessType, TAbErrorClass ErrorClass,
                                      int ErrorCode);
    virtual void DoArchiveSaveProgress(std::uint8_t Progress, bool& Abort);
    virtual void DoArchiveProgress(std::uint8_t Progress, bool& Abort);
    virtual void DoArchiveItemProgress(TAbArchiveItem* Item, std::uint8_t Progress, bool& Abort);
    virtual void DoConfirmOverwrite(std::string& Name, bool& Confirm);
    // Writes a log line after a positive answer while a log is open.
    virtual void DoConfirmProcessItem(TAbArchiveItem* Item, TAbProcessType ProcessType, bool& Confirm);
    virtual void DoConfirmSave(bool& Confirm);
    virtual void DoLoad();
    // Item progress of the current item.
    virtual void DoProgress(std::uint8_t Progress, bool& Abort);
    virtual void DoSave();
    virtual std::string MakeStoredName(const std::string& Name);
    virtual std::int64_t SpanningThreshold() const { return FSpanningThreshold; }
    virtual bool SupportsEmptyFolders() const { return false; }
    virtual void SetSpanningThreshold(std::int64_t Value) { FSpanningThreshold = Value; }

    // --- Edits (queued; the system never edits an archive).
    virtual void Add(std::unique_ptr<TAbArchiveItem> aItem);
    virtual void Load();
    virtual void Move(TAbArchiveItem* aItem, const std::string& NewStoredPath);
    virtual void Save();

    // Item progress from a compressor or decompressor; raises EAbAbortProgress
    // when the handler asks to stop.
    virtual void DoDeflateProgress(int aPercentDone);
    virtual void DoInflateProgress(int aPercentDone);
    // Raises EAbSpanningNotSupported.
    virtual void DoSpanningMediaRequest(TObject* Sender, int ImageNumber, std::string& ImageName, bool& Abort);

    // --- Reading.
    void ExtractAt(int Index, const std::string& NewName);
    void Extract(TAbArchiveItem* aItem, const std::string& NewName);
    void ExtractFiles(const std::string& FileMask) { ExtractFilesEx(FileMask, std::string()); }
    void ExtractFilesEx(const std::string& FileMask, const std::string& ExclusionMask);
    void ExtractToStream(const std::string& aFileName, TStream& aStream);
    void ExtractTaggedItems();
    void TestTaggedItems();
    void TagItems(const std::string& FileMask);
    void UnTagItems(const std::string& FileMask);
    void ClearTags();
    int FindFile(const std::string& aFileName) const;
    // The index of aItem itself; for an item that is not in the list, the
    // index of the item stored under its name, or -1.
    int FindItem(TAbArchiveItem* aItem) const;

    // --- Properties.
    const std::string& ArchiveName() const { return FArchiveName; }
    bool AutoSave() const { return FAutoSave; }
    void SetAutoSave(bool Value) { FAutoSave = Value; }
    const std::string& BaseDirectory() const { return FBaseDirectory; }
    // Drops one trailing separator; raises EAbNoSuchDirectory for a missing
    // directory and keeps the previous value.
    void SetBaseDirectory(const std::string& Value);
    int Count() const { return FItemList ? FItemList->Count() : 0; }
    TAbArchiveItem* CurrentItem() const { return FCurrentItem; }
    bool DOSMode() const { return FDOSMode; }
    void SetDOSMode(bool Value) { FDOSMode = Value; }
    TAbExtractOptions ExtractOptions() const { return FExtractOptions; }
    void SetExtractOptions(TAbExtractOptions Value) { FExtractOptions = Value; }
    bool IsDirty() const { return FIsDirty; }
    void SetIsDirty(bool Value) { FIsDirty = Value; }
    TAbArchiveList& ItemList() const { return *FItemList; }
    // A format may answer none for indexes it does not show.
    virtual TAbArchiveItem* Items(int Index) const { return FItemList->Get(Index); }
    const std::string& LogFile() const { return FLogFile; }
    void SetLogFile(const std::string& Value) { FLogFile = Value; }
    bool Logging() const { return FLogging; }
    // Closes an open log; with true and a LogFile, creates the log and writes
    // its start line. Failing that raises EAbException "Error creating Log File".
    void SetLogging(bool Value);
    std::uint16_t Mode() const { return FMode; }
    bool Spanned() const { return FSpanned; }
    TAbArchiveStatus Status() const { return FStatus; }
    // The per-item routines mark the archive invalid after a user abort.
    void SetStatus(TAbArchiveStatus Value) { FStatus = Value; }
    TAbStoreOptions StoreOptions() const { return FStoreOptions; }
    void SetStoreOptions(TAbStoreOptions Value) { FStoreOptions = Value; }
    TStream& Stream() const { return *FStream; }
    // The expansion-ratio guard and the free-space reserve of extraction.
    const TAbExtractLimits& ExtractLimits() const { return FExtractLimits; }
    void SetExtractLimits(const TAbExtractLimits& Value) { FExtractLimits = Value; }
    const std::string& TempDirectory() const { return FTempDir; }
    void SetTempDirectory(const std::string& Value) { FTempDir = Value; }

    const TAbArchiveItemFailureEvent& OnProcessItemFailure() const { return FOnProcessItemFailure; }
    void SetOnProcessItemFailure(TAbArchiveItemFailureEvent Value) { FOnProcessItemFailure = std::move(Value); }
    const TAbArchiveProgressEvent& OnArchiveProgress() const { return FOnArchiveProgress; }
    void SetOnArchiveProgress(TAbArchiveProgressEvent Value) { FOnArchiveProgress = std::move(Value); }
    const TAbArchiveProgressEvent& OnArchiveSaveProgress() const { return FOnArchiveSaveProgress; }
    void SetOnArchiveSaveProgress(TAbArchiveProgressEvent Value) { FOnArchiveSaveProgress = std::move(Value); }
    const TAbArchiveItemProgressEvent& OnArchiveItemProgress() const { return FOnArchiveItemProgress; }
    void SetOnArchiveItemProgress(TAbArchiveItemProgressEvent Value) { FOnArchiveItemProgress = std::move(Value); }
    const TAbArchiveItemConfirmEvent& OnConfirmProcessItem() const { return FOnConfirmProcessItem; }
    void SetOnConfirmProcessItem(TAbArchiveItemConfirmEvent Value) { FOnConfirmProcessItem = std::move(Value); }
    const TAbConfirmOverwriteEvent& OnConfirmOverwrite() const { return FOnConfirmOverwrite; }
    void SetOnConfirmOverwrite(TAbConfirmOverwriteEvent Value) { FOnConfirmOverwrite = std::move(Value); }
    const TAbArchiveConfirmEvent& OnConfirmSave() const { return FOnConfirmSave; }
    void SetOnConfirmSave(TAbArchiveConfirmEvent Value) { FOnConfirmSave = std::move(Value); }
    const TAbArchiveEvent& OnLoad() const { return FOnLoad; }
    void SetOnLoad(TAbArchiveEvent Value) { FOnLoad = std::move(Value); }
    const TAbProgressEvent& OnProgress() const { return FOnProgress; }
    void SetOnProgress(TAbProgressEvent Value) { FOnProgress = std::move(Value); }
    const TAbRequestImageEvent& OnRequestImage() const { return FOnRequestImage; }
    void SetOnRequestImage(TAbRequestImageEvent Value) { FOnRequestImage = std::move(Value); }
    const TAbArchiveEvent& OnSave() const { return FOnSave; }
    void SetOnSave(TAbArchiveEvent Value) { FOnSave = std::move(Value); }
    // Told the final output path just before an item is written.
    const TAbArchiveItemExtractEvent& OnExtractingItem() const { return FOnExtractingItem; }
    void SetOnExtractingItem(TAbArchiveItemExtractEvent Value) { FOnExtractingItem = std::move(Value); }
    // Told when an item is not written because of its name.
    const TAbArchiveItemSkipEvent& OnSkipItem() const { return FOnSkipItem; }
    void SetOnSkipItem(TAbArchiveItemSkipEvent Value) { FOnSkipItem = std::move(Value); }

protected:
    // Raises EAbNoArchive when the archive is invalid.
    void EnsureValid() const;
    // Decides the output path of an item; false when it is not to be written.
    bool PrepareOutputPath(TAbArchiveItem* Item, const std::string& NewName, std::string& UseName);

    // The archive data. FOwnedStream holds it when the archive opened it
    // itself; a format may replace both (a span stream over the volumes).
    TStream* FStream = nullptr;
    std::unique_ptr<TStream> FOwnedStream;
    TAbArchiveStatus FStatus = asIdle;
    std::string FArchiveName;
    bool FAutoSave = false;
    std::string FBaseDirectory;
    TAbArchiveItem* FCurrentItem = nullptr;
    bool FDOSMode = false;
    TAbExtractOptions FExtractOptions;
    std::uint16_t FImageNumber = 0;
    TStream* FInStream = nullptr;
    bool FIsDirty = false;
    std::int64_t FSpanningThreshold = 0;
    // The list in use; a format may switch it to a list of its own.
    TAbArchiveList* FItemList = nullptr;
    std::unique_ptr<TAbArchiveList> FOwnedItemList;
    std::string FLogFile;
    bool FLogging = false;
    std::unique_ptr<TFileStream> FLogStream;
    std::uint16_t FMode = 0;
    bool FOwnsStream = false;
    bool FSpanned = false;
    TAbStoreOptions FStoreOptions;
    std::string FTempDir;
    TAbExtractLimits FExtractLimits;
    TAbArchiveItemFailureEvent FOnProcessItemFailure;
    TAbArchiveProgressEvent FOnArchiveProgress;
    TAbArchiveProgressEvent FOnArchiveSaveProgress;
    TAbArchiveItemProgressEvent FOnArchiveItemProgress;
    TAbArchiveItemConfirmEvent FOnConfirmProcessItem;
    TAbConfirmOverwriteEvent FOnConfirmOverwrite;
    TAbArchiveConfirmEvent FOnConfirmSave;
    TAbArchiveEvent FOnLoad;
    TAbProgressEvent FOnProgress;
    TAbRequestImageEvent FOnRequestImage;
    TAbArchiveEvent FOnSave;
    TAbArchiveItemExtractEvent FOnExtractingItem;
    TAbArchiveItemSkipEvent FOnSkipItem;

private:
    void InitArchive(TStream& aStream, const std::string& aArchiveName);
    // Runs Step for every index with the archive progress of the loops.
    void ForEachItem(const std::function<void(int Index, TAbArchiveItem* Item)>& Step);
    void ReportItemFailure(TAbArchiveItem* Item, TAbProcessType ProcessType, const std::exception& E);
    bool SkipItem(TAbArchiveItem* Item, TAbSkipReason Reason);
    // Saves queued edits before an item is read; returns the item at Index afterwards.
    TAbArchiveItem* ItemWithoutPendingChanges(int Index);
    void WriteLogLine(const std::string& Name, const std::string& Word);

    // Output folders checked for symbolic links below the base directory
    // (and made): a later file in one looks at the folder itself only, not
    // at every level again.
    std::unordered_set<std::string> FCheckedFolders;
};
