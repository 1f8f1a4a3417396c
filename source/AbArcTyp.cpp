/*
 * Keeps an archive's items in an owning list indexed by position, together with a hash of chained
 * buckets keyed on the case-folded stored name; it also parses and edits extra-field blocks of
 * 16-bit ID and size headers. TAbArchive drives extraction as ForEachItem, then ExtractAt, then
 * PrepareOutputPath, then ExtractItemToFile. PrepareOutputPath maps a stored name below the base
 * directory, refuses unsafe names, checks for symbolic links and creates folders. FCheckedFolders
 * is shared by PrepareOutputPath, ForEachItem and SetBaseDirectory. A name change must go through
 * the list's Rename or Put so that the item's bucket follows its name.
 */
#include "AbArcTyp.h"

#include "AbUtils.h"
#include "SysFiles.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string_view>

namespace {

constexpr std::size_t npos = std::string::npos;

bool IsStoredDelim(char c) { return c == '/' || c == '\\'; }


// Feeds the UTF-16 code units of UTF-8 text to emit. Each byte that does not
// start a well-formed sequence becomes U+FFFD.
template <class Emit>
void ForEachUtf16Unit(std::string_view text, Emit&& emit)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            emit(static_cast<char16_t>(lead));
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t cp;
        std::uint32_t smallest;
        // The lead byte gives the sequence length and its payload bits: 110xxxxx means two bytes,
        // 1110xxxx three and 11110xxx four. smallest is the lowest code point that length may
        // encode.
        if ((lead & 0xE0) == 0xC0) {
            length = 2, cp = lead & 0x1Fu, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, cp = lead & 0x0Fu, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, cp = lead & 0x07u, smallest = 0x10000;
        } else {
            // A stray continuation byte (10xxxxxx) or a lead of F8 or above starts no sequence.
            length = 0, cp = 0, smallest = 0;
        }
        // A sequence that runs past the end of the text is malformed.
        bool wellFormed = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; wellFormed && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            wellFormed = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3Fu);
        }
        // Overlong forms, values above U+10FFFF and encoded surrogates are refused. For example,
        // C0 80 decodes to 0, which is below 0x80, so it yields U+FFFD.
        wellFormed = wellFormed && cp >= smallest && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (!wellFormed) {
            emit(u'\uFFFD');
            // Only the lead byte is consumed, so each following byte is tried again as a lead; C0
            // 80 therefore gives two U+FFFD units.
            ++i;
            continue;
        }
        // A code point above the BMP becomes a surrogate pair. U+1F600 minus 0x10000 is 0xF600,
        // which gives 0xD800+0x3D = D83D and 0xDC00+0x200 = DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            emit(static_cast<char16_t>(0xD800 + (cp >> 10)));
            emit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            emit(static_cast<char16_t>(cp));
        }
        i += length;
    }
}

char16_t UpperUnit(char16_t unit)
{
    if (unit < 0x80)
        return static_cast<char16_t>(AbAsciiUpper(static_cast<char>(unit)));
    // A lone surrogate half has no case of its own and is kept.
    if (unit >= 0xD800 && unit <= 0xDFFF)
        return unit;
    // Held in 32 bits whatever the width of wint_t (16 bits on Windows).
    const std::uint32_t upper = std::towupper(static_cast<std::wint_t>(unit));
    // towupper follows the C runtime's current locale. A result outside 16 bits cannot replace one
    // unit, so the unit is kept.
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

// Blanks and control characters, as a mask list is trimmed.
std::string_view Trimmed(std::string_view s)
{
    // Only bytes up to 0x20 are cut, so UTF-8 bytes (0x80 and above) at the ends stay.
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
        s.remove_suffix(1);
    return s;
}

// Both separators of a stored name become the native one.
std::string WithNativeDelims(std::string s)
{
    for (char& c : s)
        if (IsStoredDelim(c))
            c = AbPathDelim;
    return s;
}

// A last path component that names a file of its own.
bool IsNamingComponent(std::string_view component)
{
    return !component.empty() && component != "." && component != "..";
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The output path of a stored name, relative to the base directory; false
// when the name must not be written. Nothing derived here can leave the
// base directory: drives, leading separators and runs of separators go, and
// a ".." component, a stream or drive colon, an empty or "."/".." last
// component and an embedded NUL refuse the item.
// "./" as tar writes it for the folder it was run in: the target folder
// itself, which exists already and is nothing to report.
bool NamesTheBaseFolder(std::string_view name)
{
    // This is true for ".", "./", ".\" and "./." but false for "./a", and for "../" or "..."
    // because they contain "..".
    return !name.empty() && name[0] == '.' && name.find_first_not_of("./\\") == npos && name.find("..") == npos;
}

bool RelativeOutputPath(std::string name, bool isDirectory, bool restorePath, std::string& result)
{
    if (name.find('\0') != npos)
        return false;
    // Only one trailing separator of a directory is dropped; "d//" keeps "d/" and is refused
    // further down when paths are restored.
    if (isDirectory && !name.empty() && IsStoredDelim(name.back()))
        name.pop_back();
    if (!restorePath) {
        // Without restored paths only the text after the last '/', '\' or ':' is kept: "dir/sub:x"
        // gives "x".
        const std::size_t cut = name.find_last_of("/\\:");
        result = cut == npos ? name : name.substr(cut + 1);
        return IsNamingComponent(result);
    }
    // A leading drive is stripped: "C:/a//b/c.txt" becomes "/a//b/c.txt", and the loop below joins
    // it as "a", "b" and "c.txt" with the native separator.
    if (name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':')
        name.erase(0, 2);
    if (!name.empty() && IsStoredDelim(name.back()))
        return false;
    result.clear();
    std::string_view last;
    std::string_view rest = name;
    while (!rest.empty()) {
        const std::size_t cut = rest.find_first_of("/\\");
        const std::string_view component = rest.substr(0, cut);
        rest = cut == npos ? std::string_view() : rest.substr(cut + 1);
        // Empty components come from leading or doubled separators and are skipped.
        if (component.empty())
            continue;
        // "a/../b" is refused, as is any component with a colon, such as "f.txt:s".
        if (component == ".." || component.find(':') != npos)
            return false;
        if (!result.empty())
            result += AbPathDelim;
        result += component;
        last = component;
    }
    return IsNamingComponent(last);
}

std::string JoinBelow(const std::string& base, const std::string& relative)
{
    // An empty base leaves the path relative to the current folder. A base that ends in its
    // separator (a root like "C:\") gets no second one.
    if (base.empty())
        return relative;
    if (base.back() == AbPathDelim)
        return base + relative;
    return base + AbPathDelim + relative;
}

// Whether a level of `relative` below `base` (with `includingLast`, also
// the full path) is a symbolic link that exists: whatever is written there
// lands where the link points, perhaps outside the base directory. Levels
// that do not exist yet are created as real directories.
bool PassesThroughLink(const std::string& base, const std::string& relative, bool includingLast)
{
    // For "a\b\c.txt" without includingLast, base\a and base\a\b are tested and c.txt is not. The
    // walk stops at the first level that does not exist, since nothing below it can exist either.
    std::size_t from = 0;
    for (;;) {
        const std::size_t cut = relative.find(AbPathDelim, from);
        if (cut == npos && !includingLast)
            return false;
        const std::string level = JoinBelow(base, relative.substr(0, cut));
        if (SysIsSymbolicLink(level))
            return true;
        if (!SysFileExists(level) && !SysDirectoryExists(level))
            return false;
        if (cut == npos)
            return false;
        from = cut + 1;
    }
}

int LogWordId(TAbProcessType processType)
{
    switch (processType) {
    case ptAdd: return AbLogAdd;
    case ptDelete: return AbLogDelete;
    case ptExtract: return AbLogExtract;
    case ptFreshen: return AbLogFreshen;
    case ptMove: return AbLogMove;
    case ptReplace: return AbLogReplace;
    // ptFoundUnhandled, like any other value, yields 0, for which LogWord writes a fixed text.
    case ptFoundUnhandled: break;
    }
    return 0;
}

std::string LogWord(TAbProcessType processType)
{
    const int id = LogWordId(processType);
    return id != 0 ? AbStrRes(id) : std::string(" found unhandled ");
}

[[noreturn]] void RaiseListIndexError(int index)
{
    throw EListError(Format(AbStrRes(SListIndexError).c_str(), index));
}

} // namespace

// ===========================================================================
// TAbArchiveItem

std::uint32_t TAbArchiveItem::NativeFileAttributes() const
{
    return IsDirectory() ? std::uint32_t{faDirectory} : 0u;
}

TDateTime TAbArchiveItem::LastModTimeAsDateTime() const
{
    return DosStampToDateTime(LastModFileDate(), LastModFileTime());
}

void TAbArchiveItem::SetLastModTimeAsDateTime(TDateTime Value)
{
    const std::uint32_t stamp = DateTimeToDosStamp(Value);
    // A DOS stamp packs the date in the high 16 bits and the time in the low 16 bits.
    SetLastModFileDate(static_cast<std::uint16_t>(stamp >> 16));
    SetLastModFileTime(static_cast<std::uint16_t>(stamp & 0xFFFF));
}

std::string TAbArchiveItem::DiskPath() const
{
    const std::string name = DiskFileName();
    const std::size_t cut = name.find_last_of("/\\");
    // The folder part keeps its trailing separator; a name without a separator has an empty
    // folder.
    return cut == npos ? std::string() : name.substr(0, cut + 1);
}

bool TAbArchiveItem::MatchesDiskName(const std::string& FileMask) const
{
    // Both sides are normalised, so '/' and '\' in the name or the mask match each other.
    return NameMatchesMask(WithNativeDelims(DiskFileName()), WithNativeDelims(FileMask));
}

bool TAbArchiveItem::MatchesStoredName(const std::string& FileMask) const
{
    // A drive in the mask is ignored: stored names carry none.
    std::string maskDir, maskName;
    SplitFileSpec(FileMask, nullptr, &maskDir, &maskName);
    std::string name = WithNativeDelims(FileName());
    // A stored directory name like "dir/" loses its separator, so the mask "dir" matches it.
    if (IsDirectory() && !name.empty() && name.back() == AbPathDelim)
        name.pop_back();
    return NameMatchesMask(name, maskDir + maskName);
}

bool TAbArchiveItem::MatchesStoredNameEx(const std::string& FileMask) const
{
    // An empty mask list matches nothing.
    if (FileMask.empty())
        return false;
    // "*.txt;*.csv" and "*.txt, *.csv" both list two masks.
    std::string_view rest = FileMask;
    for (;;) {
        const std::size_t cut = rest.find_first_of(";,");
        if (MatchesStoredName(std::string(Trimmed(rest.substr(0, cut)))))
            return true;
        if (cut == npos)
            return false;
        rest.remove_prefix(cut + 1);
    }
}

// ===========================================================================
// TAbArchiveList

bool TAbArchiveListEnumerator::MoveNext()
{
    // Count() is read on every step, so the range follows the list as it is now.
    if (FIndex < FList->Count() - 1) {
        ++FIndex;
        return true;
    }
    return false;
}

TAbArchiveItem* TAbArchiveListEnumerator::Current() const
{
    return FList->Get(FIndex);
}

TAbArchiveList::TAbArchiveList() = default;
TAbArchiveList::~TAbArchiveList() = default;

std::size_t TAbArchiveList::BucketOf(const std::string& FileName)
{
    // The ELF hash over 16-bit units.
    std::uint32_t h = 0;
    // Each unit is upper-cased first, so names that differ only in case share a bucket; Find and
    // IsActiveDupe then compare with AbSameTextAscii. Example: "a" hashes 0x41, giving bucket 0x41
    // % BucketCount.
    ForEachUtf16Unit(FileName, [&h](char16_t unit) {
        h = (h << 4) + UpperUnit(unit);
        const std::uint32_t g = h & 0xF0000000u;
        if (g != 0)
            h ^= g >> 24;
        h &= ~g;
    });
    return h % BucketCount;
}

void TAbArchiveList::CheckIndex(int Index) const
{
    if (Index < 0 || Index >= Count())
        RaiseListIndexError(Index);
}

void TAbArchiveList::Link(TAbArchiveItem* Item)
{
    // Items are chained through their own NextItem field and pushed at the head, so each chain
    // lists its items with the most recently linked first.
    TAbArchiveItem*& head = HashTable[BucketOf(Item->FileName())];
    Item->NextItem = head;
    head = Item;
}

void TAbArchiveList::Unlink(TAbArchiveItem* Item)
{
    auto unlinkFrom = [Item](TAbArchiveItem*& head) {
        // Walking through a pointer to each link removes the head and inner items alike.
        for (TAbArchiveItem** link = &head; *link; link = &(*link)->NextItem) {
            if (*link == Item) {
                *link = Item->NextItem;
                Item->NextItem = nullptr;
                return true;
            }
        }
        return false;
    };
    // The bucket of the current name is tried first and costs one chain. A full scan is needed
    // only when the name was changed without Rename.
    if (unlinkFrom(HashTable[BucketOf(Item->FileName())]))
        return;
    // The name changed behind the list's back: the item sits in another bucket.
    for (TAbArchiveItem*& head : HashTable)
        if (unlinkFrom(head))
            return;
}

int TAbArchiveList::Add(std::unique_ptr<TAbArchiveItem> Item)
{
    // The item is linked before its ownership moves into FList; the returned index is its position
    // at the end of the list.
    Link(Item.get());
    FList.push_back(std::move(Item));
    return Count() - 1;
}

void TAbArchiveList::Clear()
{
    FList.clear();
    // The items are destroyed together, so the chains need no unlinking; the heads are simply
    // reset.
    HashTable.fill(nullptr);
}

void TAbArchiveList::Delete(int Index)
{
    CheckIndex(Index);
    // The item is unlinked while it still exists, because erasing the slot destroys it.
    Unlink(FList[static_cast<std::size_t>(Index)].get());
    FList.erase(FList.begin() + Index);
}

int TAbArchiveList::Find(const std::string& FN) const
{
    // Among items with the same name, the first match in the chain, which is the one linked most
    // recently, decides. Its index is then found by a linear scan.
    for (const TAbArchiveItem* item = HashTable[BucketOf(FN)]; item; item = item->NextItem) {
        if (!AbSameTextAscii(item->FileName(), FN))
            continue;
        for (std::size_t i = 0; i < FList.size(); ++i)
            if (FList[i].get() == item)
                return static_cast<int>(i);
    }
    return -1;
}

bool TAbArchiveList::IsActiveDupe(const std::string& FN) const
{
    // Items marked for deletion do not count as duplicates.
    for (const TAbArchiveItem* item = HashTable[BucketOf(FN)]; item; item = item->NextItem)
        if (AbSameTextAscii(item->FileName(), FN) && item->Action() != aaDelete)
            return true;
    return false;
}

TAbArchiveItem* TAbArchiveList::Get(int Index) const
{
    CheckIndex(Index);
    return FList[static_cast<std::size_t>(Index)].get();
}

void TAbArchiveList::Put(int Index, std::unique_ptr<TAbArchiveItem> Item)
{
    CheckIndex(Index);
    auto& slot = FList[static_cast<std::size_t>(Index)];
    // The old item leaves its bucket before the assignment destroys it.
    Unlink(slot.get());
    Link(Item.get());
    slot = std::move(Item);
}

void TAbArchiveList::Rename(int Index, const std::string& NewName)
{
    TAbArchiveItem* item = Get(Index);
    // The bucket depends on the name, so the item is unlinked under its old name and linked again
    // under the new one.
    Unlink(item);
    item->SetFileName(NewName);
    Link(item);
}

// ===========================================================================
// TAbExtraField

std::uint16_t TAbExtraField::IDAt(std::size_t Position) const
{
    // Each sub-field is a little-endian 2-byte ID, a 2-byte data size and then the data; Position
    // points at the ID.
    return static_cast<std::uint16_t>(FBuffer[Position] | FBuffer[Position + 1] << 8);
}

std::uint16_t TAbExtraField::SizeAt(std::size_t Position) const
{
    return static_cast<std::uint16_t>(FBuffer[Position + 2] | FBuffer[Position + 3] << 8);
}

// One step of the sub-field walk; Position is npos before the first step.
// A sub-field that claims more bytes than remain is cut to what remains (its
// size word is rewritten); 1 to 3 bytes too few for a sub-field header end
// the walk.
bool TAbExtraField::NextSubField(std::size_t& Position)
{
    std::int64_t remaining;
    if (Position == npos) {
        Position = 0;
        remaining = static_cast<std::int64_t>(FBuffer.size());
    } else {
        // The step skips the header and the data of the sub-field at Position. For a 10-byte
        // buffer whose first sub-field holds 2 bytes, the step is 6, 4 bytes remain and Position
        // becomes 6.
        const std::size_t step = 4 + SizeAt(Position);
        remaining = static_cast<std::int64_t>(FBuffer.size() - Position - step);
        Position += step;
    }
    if (remaining < 4)
        return false;
    // A claimed size larger than what remains is rewritten in place. If the sub-field at 6 claims
    // 9 with 4 bytes left, its size becomes 0. That is why the walks are not const.
    if (remaining < SizeAt(Position) + 4) {
        const auto cut = static_cast<std::uint16_t>(remaining - 4);
        FBuffer[Position + 2] = static_cast<std::uint8_t>(cut & 0xFF);
        FBuffer[Position + 3] = static_cast<std::uint8_t>(cut >> 8);
    }
    return true;
}

std::size_t TAbExtraField::FindSubField(std::uint16_t aID)
{
    std::size_t position = npos;
    while (NextSubField(position))
        if (IDAt(position) == aID)
            return position;
    return npos;
}

void TAbExtraField::SetBuffer(std::vector<std::uint8_t> Value)
{
    FBuffer = std::move(Value);
    NotifyChanged();
}

int TAbExtraField::Count()
{
    int count = 0;
    std::size_t position = npos;
    while (NextSubField(position))
        ++count;
    return count;
}

bool TAbExtraField::Get(std::uint16_t aID, const std::uint8_t*& aData, std::uint16_t& aDataSize)
{
    const std::size_t position = FindSubField(aID);
    if (position == npos) {
        aData = nullptr;
        aDataSize = 0;
        return false;
    }
    aData = FBuffer.data() + position + 4;
    aDataSize = SizeAt(position);
    return true;
}

bool TAbExtraField::GetStream(std::uint16_t aID, std::unique_ptr<TMemoryStream>& aStream)
{
    const std::uint8_t* data;
    std::uint16_t size;
    if (!Get(aID, data, size))
        return false;
    aStream = std::make_unique<TMemoryStream>();
    aStream->WriteBuffer(data, size);
    aStream->SetPosition(0);
    return true;
}

bool TAbExtraField::Has(std::uint16_t aID)
{
    return FindSubField(aID) != npos;
}

std::uint16_t TAbExtraField::GetID(int aIndex)
{
    std::size_t position = npos;
    // An index past the last sub-field, or a negative one, raises a list index error.
    for (int i = 0; NextSubField(position); ++i)
        if (i == aIndex)
            return IDAt(position);
    RaiseListIndexError(aIndex);
}

void TAbExtraField::Put(std::uint16_t aID, const void* aData, std::uint16_t aDataSize)
{
    const std::size_t position = FindSubField(aID);
    // A sub-field of the same size is overwritten in place; memmove allows the source to overlap
    // it.
    if (position != npos && SizeAt(position) == aDataSize) {
        if (aDataSize > 0)
            std::memmove(FBuffer.data() + position + 4, aData, aDataSize);
    } else {
        // Copy first: the data may lie in this very buffer.
        const auto* bytes = static_cast<const std::uint8_t*>(aData);
        const std::vector<std::uint8_t> data(bytes, bytes + aDataSize);
        // Otherwise the old sub-field is removed and the new one is appended at the end, so the
        // sub-fields' order changes.
        if (position != npos)
            FBuffer.erase(FBuffer.begin() + static_cast<std::ptrdiff_t>(position),
                          FBuffer.begin() + static_cast<std::ptrdiff_t>(position + 4 + SizeAt(position)));
        const std::uint8_t header[4] = {static_cast<std::uint8_t>(aID & 0xFF), static_cast<std::uint8_t>(aID >> 8),
                                        static_cast<std::uint8_t>(aDataSize & 0xFF),
                                        static_cast<std::uint8_t>(aDataSize >> 8)};
        FBuffer.insert(FBuffer.end(), header, header + 4);
        FBuffer.insert(FBuffer.end(), data.begin(), data.end());
    }
    NotifyChanged();
}

void TAbExtraField::Delete(std::uint16_t aID)
{
    const std::size_t position = FindSubField(aID);
    if (position == npos)
        return;
    FBuffer.erase(FBuffer.begin() + static_cast<std::ptrdiff_t>(position),
                  FBuffer.begin() + static_cast<std::ptrdiff_t>(position + 4 + SizeAt(position)));
    NotifyChanged();
}

void TAbExtraField::Clear()
{
    FBuffer.clear();
    NotifyChanged();
}

void TAbExtraField::Assign(const TAbExtraField& aSource)
{
    FBuffer = aSource.FBuffer;
    NotifyChanged();
}

void TAbExtraField::CloneFrom(TAbExtraField& aSource, std::uint16_t aID)
{
    const std::uint8_t* data;
    std::uint16_t size;
    // The sub-field of this ID ends up as in the source: copied when present, deleted when absent.
    if (aSource.Get(aID, data, size))
        Put(aID, data, size);
    else
        Delete(aID);
}

void TAbExtraField::LoadFromStream(TStream& aStream, std::size_t aSize)
{
    // The buffer grows as the bytes arrive: a claimed size costs no memory
    // before the stream has shown it.
    constexpr std::size_t kPiece = 4096;
    FBuffer.clear();
    while (FBuffer.size() < aSize) {
        const std::size_t have = FBuffer.size();
        // A size of 10000 is read as 4096, 4096 and 1808 bytes.
        const std::size_t piece = std::min(kPiece, aSize - have);
        FBuffer.resize(have + piece);
        aStream.ReadBuffer(FBuffer.data() + have, piece);
    }
    NotifyChanged();
}

// ===========================================================================
// TAbArchiveStreamHelper

TAbArchiveStreamHelper::TAbArchiveStreamHelper(TStream* AStream) : FStream(AStream)
{
    // Every archive operation works through this stream, so a null one is refused at construction.
    if (!AStream)
        throw Exception("nil stream");
}

// ===========================================================================
// TAbArchive

std::unique_ptr<TFileStream> OpenArchiveFile(const std::string& FileName, std::uint16_t Mode)
{
    // Reading an archive means many small reads (headers, names, small
    // items) and seeks between them: a read buffer saves a system call each.
    if (Mode != fmCreate && (Mode & 3) == fmOpenRead)
        return std::make_unique<TBufferedFileStream>(FileName, Mode);
    // Creation is ruled out first; the low two bits of Mode give the access, and only pure reading
    // is buffered.
    return std::make_unique<TFileStream>(FileName, Mode);
}

TAbArchive::TAbArchive(const std::string& FileName, std::uint16_t Mode)
{
    FOwnsStream = true;
    FOwnedStream = OpenArchiveFile(FileName, Mode);
    InitArchive(*FOwnedStream, FileName);
    // The mode is recorded only after the stream opened and InitArchive ran, since both may throw.
    FMode = Mode;
}

// --- TAbItemProgressStream -----------------------------------------------------------

TAbItemProgressStream::TAbItemProgressStream(TStream& Dest, std::int64_t ExpectedSize, TAbProgressEvent OnProgress)
    : FDest(Dest), FExpectedSize(ExpectedSize), FOnProgress(std::move(OnProgress))
{
}

std::size_t TAbItemProgressStream::Read(void* Buffer, std::size_t Count)
{
    return FDest.Read(Buffer, Count);
}

std::size_t TAbItemProgressStream::Write(const void* Buffer, std::size_t Count)
{
    const std::size_t written = FDest.Write(Buffer, Count);
    FWritten += static_cast<std::int64_t>(written);
    // Bytes are always counted, but progress is reported only with a handler and a known positive
    // size.
    if (!FOnProgress || FExpectedSize <= 0)
        return written;
    // A size field can be short of the data (gzip keeps it modulo 2^32).
    const int percent = PercentDone(std::min(FWritten, FExpectedSize), FExpectedSize);
    // The handler is called only when the percentage changes, not on every write.
    if (percent != FReported) {
        FReported = percent;
        bool abort = false;
        FOnProgress(static_cast<std::uint8_t>(percent), abort);
        if (abort)
            throw EAbUserAbort();
    }
    return written;
}

std::int64_t TAbItemProgressStream::Seek(std::int64_t Offset, TSeekOrigin Origin)
{
    return FDest.Seek(Offset, Origin);
}

TAbArchive::TAbArchive(TStream& aStream, const std::string& aArchiveName)
{
    InitArchive(aStream, aArchiveName);
}

TAbArchive::~TAbArchive() = default;

void TAbArchive::InitArchive(TStream& aStream, const std::string& aArchiveName)
{
    FIsDirty = false;
    FAutoSave = false;
    FOwnedItemList = std::make_unique<TAbArchiveList>();
    FItemList = FOwnedItemList.get();
    FStoreOptions = {};
    FExtractOptions = {};
    FStatus = asIdle;
    // Decoders report item progress through OnProgress; by default it lands
    // in DoProgress and from there at the current item.
    FOnProgress = [this](std::uint8_t Progress, bool& Abort) { DoProgress(Progress, Abort); };
    // The program directory is the default base; SetBaseDirectory also clears the checked folders.
    SetBaseDirectory(SysProgramDirectory());
    FArchiveName = aArchiveName;
    FStream = &aStream;
}

// --- Events ------------------------------------------------------------------

void TAbArchive::DoProcessItemFailure(TAbArchiveItem* Item, TAbProcessType ProcessType, TAbErrorClass ErrorClass,
                                      int ErrorCode)
{
    if (FOnProcessItemFailure)
        FOnProcessItemFailure(this, Item, ProcessType, ErrorClass, ErrorCode);
}

void TAbArchive::DoArchiveSaveProgress(std::uint8_t Progress, bool& Abort)
{
    // Each Do handler resets its out-parameter first, so an absent handler means "go on" or "yes".
    Abort = false;
    if (FOnArchiveSaveProgress)
        FOnArchiveSaveProgress(this, Progress, Abort);
}

void TAbArchive::DoArchiveProgress(std::uint8_t Progress, bool& Abort)
{
    Abort = false;
    if (FOnArchiveProgress)
        FOnArchiveProgress(this, Progress, Abort);
}

void TAbArchive::DoArchiveItemProgress(TAbArchiveItem* Item, std::uint8_t Progress, bool& Abort)
{
    Abort = false;
    if (FOnArchiveItemProgress)
        FOnArchiveItemProgress(this, Item, Progress, Abort);
}

void TAbArchive::DoConfirmOverwrite(std::string& Name, bool& Confirm)
{
    Confirm = true;
    if (FOnConfirmOverwrite)
        FOnConfirmOverwrite(Name, Confirm);
}

void TAbArchive::DoConfirmProcessItem(TAbArchiveItem* Item, TAbProcessType ProcessType, bool& Confirm)
{
    Confirm = true;
    if (FOnConfirmProcessItem)
        FOnConfirmProcessItem(this, Item, ProcessType, Confirm);
    // Only confirmed items are logged.
    if (Confirm && FLogging)
        WriteLogLine(Item->FileName(), LogWord(ProcessType));
}

void TAbArchive::DoConfirmSave(bool& Confirm)
{
    Confirm = true;
    if (FOnConfirmSave)
        FOnConfirmSave(this, Confirm);
}

void TAbArchive::DoLoad()
{
    if (FOnLoad)
        FOnLoad(this);
}

void TAbArchive::DoProgress(std::uint8_t Progress, bool& Abort)
{
    Abort = false;
    DoArchiveItemProgress(FCurrentItem, Progress, Abort);
}

void TAbArchive::DoSave()
{
    if (FOnSave)
        FOnSave(this);
}

void TAbArchive::DoDeflateProgress(int aPercentDone)
{
    bool abort = false;
    // Values are clamped to 0..100: -5 reports 0, and 130 reports 100.
    DoProgress(static_cast<std::uint8_t>(aPercentDone < 0 ? 0 : aPercentDone > 100 ? 100 : aPercentDone), abort);
    if (abort)
        throw EAbAbortProgress();
}

void TAbArchive::DoInflateProgress(int aPercentDone)
{
    DoDeflateProgress(aPercentDone);
}

void TAbArchive::DoSpanningMediaRequest(TObject*, int, std::string&, bool&)
{
    // Spanned archives are refused whatever the request.
    throw EAbSpanningNotSupported();
}

// --- Stored names and edits ----------------------------------------------------

std::string TAbArchive::MakeStoredName(const std::string& Name)
{
    std::string name = Name;
    // With soStripPath only the last component stays: "C:\x\y.txt" gives "y.txt".
    if (FStoreOptions.Contains(soStripPath)) {
        const std::size_t cut = name.find_last_of("/\\:");
        if (cut != npos)
            name.erase(0, cut + 1);
    } else {
        // Example with soStripDrive and soRemoveDots: "C:\..\..\x\y.txt" loses "C:", then its
        // leading "\", then each leading "..\", leaving "x\y.txt", which is stored as "x/y.txt".
        if (FStoreOptions.Contains(soStripDrive) && name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == ':')
            name.erase(0, 2);
        std::size_t start = 0;
        while (start < name.size() && IsStoredDelim(name[start]))
            ++start;
        name.erase(0, start);
        if (FStoreOptions.Contains(soRemoveDots))
            while (name.size() >= 3 && name.compare(0, 2, "..") == 0 && IsStoredDelim(name[2]))
                name.erase(0, 3);
    }
    // Stored names always use '/'.
    for (char& c : name)
        if (IsStoredDelim(c))
            c = '/';
    return name;
}

void TAbArchive::Add(std::unique_ptr<TAbArchiveItem> aItem)
{
    aItem->SetAction(aaAdd);
    FItemList->Add(std::move(aItem));
    FIsDirty = true;
    // With AutoSave each edit writes the archive at once.
    if (FAutoSave)
        Save();
}

void TAbArchive::Move(TAbArchiveItem* aItem, const std::string& NewStoredPath)
{
    const int index = FindItem(aItem);
    // An item not in this archive is ignored.
    if (index < 0)
        return;
    // The rename goes through the list so the item's hash bucket follows its new name.
    FItemList->Rename(index, NewStoredPath);
    FItemList->Get(index)->SetAction(aaMove);
    FIsDirty = true;
    if (FAutoSave)
        Save();
}

void TAbArchive::Load()
{
    try {
        LoadItems();
    } catch (...) {
        // Load handlers are told even when loading fails; the status becomes idle only on success.
        DoLoad();
        throw;
    }
    FStatus = asIdle;
    DoLoad();
}

void TAbArchive::Save()
{
    // A clean archive with items is not written again. An invalid one is never written, while an
    // empty one is saved even when clean.
    if (FStatus == asInvalid || (!FIsDirty && Count() > 0))
        return;
    bool confirm = true;
    DoConfirmSave(confirm);
    if (!confirm)
        return;
    SaveItems();
    FIsDirty = false;
    DoSave();
}

// --- Reading --------------------------------------------------------------------

void TAbArchive::EnsureValid() const
{
    if (FStatus == asInvalid)
        throw EAbNoArchive();
}

TAbArchiveItem* TAbArchive::ItemWithoutPendingChanges(int Index)
{
    // An item with a pending action is saved first, so the data read is the data in the archive.
    // The item is fetched again afterwards because saving may rebuild the list.
    if (FItemList->Get(Index)->Action() != aaNone)
        Save();
    return FItemList->Get(Index);
}

void TAbArchive::ReportItemFailure(TAbArchiveItem* Item, TAbProcessType ProcessType, const std::exception& E)
{
    TAbErrorClass errorClass;
    int errorCode;
    ClassifyException(E, errorClass, errorCode);
    DoProcessItemFailure(Item, ProcessType, errorClass, errorCode);
}

bool TAbArchive::SkipItem(TAbArchiveItem* Item, TAbSkipReason Reason)
{
    if (FOnSkipItem)
        FOnSkipItem(this, Item, Reason);
    // The item is reported to the handler and the false result tells the caller not to extract it.
    return false;
}

bool TAbArchive::PrepareOutputPath(TAbArchiveItem* Item, const std::string& NewName, std::string& UseName)
{
    const bool restorePath = FExtractOptions.Contains(eoRestorePath);
    const bool createDirs = FExtractOptions.Contains(eoCreateDirs);
    // Directories are written only when both the path is restored and folders may be created.
    if (Item->IsDirectory() && !(createDirs && restorePath))
        return false;

    // Whether the folder of UseName was checked for links on the way, and
    // whether an earlier file's check still holds for it.
    bool trusted = false;
    bool checked = false;
    if (!NewName.empty()) {
        // The caller's own path: absolute ones stay as given.
        if (NewName.find('\0') != npos)
            return false;
        const bool absolute = ClassifyPath(NewName) == pkAbsolute || SysIsAbsolutePath(NewName);
        // A relative caller name goes below the base directory without the safety checks applied
        // to stored names.
        UseName = absolute ? NewName : JoinBelow(FBaseDirectory, NewName);
    } else {
        std::string relative;
        // A directory entry naming the base folder itself is skipped silently.
        if (Item->IsDirectory() && NamesTheBaseFolder(Item->FileName()))
            return false;
        if (!RelativeOutputPath(Item->FileName(), Item->IsDirectory(), restorePath, relative))
            return SkipItem(Item, srUnsafePath);
        // Never handed to the system: it would refuse the name or read it
        // as a device or another file.
        if (const std::string reason = SysUnusableName(relative); !reason.empty())
            throw EFCreateError(Format("Cannot create file \"%s\". %s", relative.c_str(), reason.c_str()));
        UseName = JoinBelow(FBaseDirectory, relative);
        // A file put in place replaces a link of its name; a directory
        // would be used through it. A folder already checked (or made) for
        // an earlier file holds no link.
        // (Still a real folder: something may have changed it since.)
        const std::size_t cut = UseName.find_last_of(AbPathDelim);
        // Only files may reuse an earlier check of their folder; a directory is always walked,
        // including its last level.
        if (!Item->IsDirectory() && cut != npos) {
            const std::string folder = UseName.substr(0, cut);
            checked = FCheckedFolders.contains(folder) && !SysIsSymbolicLink(folder) && SysDirectoryExists(folder);
        }
        if (!checked && PassesThroughLink(FBaseDirectory, relative, Item->IsDirectory()))
            return SkipItem(Item, srLinkInPath);
        // Only a folder reached through these checks is recorded in FCheckedFolders.
        trusted = true;
    }

    const std::size_t cut = UseName.find_last_of(AbPathDelim);
    const std::string directory = cut == npos ? std::string() : UseName.substr(0, cut);
    if (!directory.empty() && !checked) {
        if (!SysDirectoryExists(directory)) {
            if (!createDirs)
                throw EAbNoSuchDirectory();
            // The whole chain of missing folders is created.
            ForceDirectoryChain(directory);
        }
        if (trusted)
            FCheckedFolders.insert(directory);
    }

    if (!Item->IsDirectory() && SysFileExists(UseName)) {
        bool confirm = true;
        // The handler may change UseName, which is passed by reference, or refuse the overwrite.
        DoConfirmOverwrite(UseName, confirm);
        return confirm;
    }
    return true;
}

void TAbArchive::ExtractAt(int Index, const std::string& NewName)
{
    EnsureValid();
    CheckLayout();
    TAbArchiveItem* item = ItemWithoutPendingChanges(Index);
    bool confirm = true;
    DoConfirmProcessItem(item, ptExtract, confirm);
    if (!confirm)
        return;
    std::string useName;
    try {
        if (!PrepareOutputPath(item, NewName, useName))
            return;
    } catch (const EFCreateError& e) {
        // A name this system cannot hold refuses its item alone.
        ReportItemFailure(item, ptExtract, e);
        return;
    }
    // The current item is set only once the output is decided, so decoder progress is reported
    // against this item.
    FCurrentItem = item;
    try {
        if (FOnExtractingItem)
            FOnExtractingItem(this, item, useName);
        // Extraction takes the index, not the item, to find the data.
        ExtractItemToFile(Index, useName);
    } catch (const std::exception& e) {
        // One item's failure is reported and the caller goes on with the
        // next; a full disk would fail every next item too, so it ends the run.
        ReportItemFailure(item, ptExtract, e);
        if (IsDiskFull(e))
            throw;
    }
}

void TAbArchive::Extract(TAbArchiveItem* aItem, const std::string& NewName)
{
    EnsureValid();
    const int index = FindItem(aItem);
    if (index >= 0)
        ExtractAt(index, NewName);
}

void TAbArchive::ForEachItem(const std::function<void(int Index, TAbArchiveItem* Item)>& Step)
{
    EnsureValid();
    CheckLayout();
    // The count is taken once, so items added during the steps are not visited.
    const int n = Count();
    if (n == 0)
        return;
    // Folders may have changed since an earlier run over the items.
    FCheckedFolders.clear();
    // A save inside a step may shrink the list.
    for (int i = 0; i < n && i < Count(); ++i) {
        Step(i, FItemList->Get(i));
        bool abort = false;
        // Progress is reported after each step out of the list's current count, and an abort ends
        // the run by throwing.
        DoArchiveProgress(PercentDone(i + 1, Count()), abort);
        if (abort)
            throw EAbUserAbort();
    }
    bool ignored = false;
    // The closing 100 cannot abort the run any more.
    DoArchiveProgress(100, ignored);
}

void TAbArchive::ExtractFilesEx(const std::string& FileMask, const std::string& ExclusionMask)
{
    const bool createDirs = FExtractOptions.Contains(eoCreateDirs);
    ForEachItem([&](int index, TAbArchiveItem* item) {
        // Directories are extracted only when folders may be created.
        if (item->MatchesStoredNameEx(FileMask) && !item->MatchesStoredNameEx(ExclusionMask) &&
            (createDirs || !item->IsDirectory()))
            ExtractAt(index, std::string());
    });
}

void TAbArchive::ExtractTaggedItems()
{
    ForEachItem([this](int index, TAbArchiveItem* item) {
        if (item->Tagged())
            ExtractAt(index, std::string());
    });
}

void TAbArchive::TestTaggedItems()
{
    ForEachItem([this](int index, TAbArchiveItem* item) {
        if (!item->Tagged())
            return;
        // Setting the current item lets test progress reach this item's handler.
        FCurrentItem = item;
        TestItem(index);
    });
}

void TAbArchive::ExtractToStream(const std::string& aFileName, TStream& aStream)
{
    EnsureValid();
    CheckLayout();
    const int index = FindFile(aFileName);
    if (index < 0)
        return;
    TAbArchiveItem* item = ItemWithoutPendingChanges(index);
    bool confirm = true;
    DoConfirmProcessItem(item, ptExtract, confirm);
    if (!confirm)
        return;
    FCurrentItem = item;
    try {
        ExtractItemToStream(index, aStream);
    } catch (const std::exception& e) {
        // Unlike ExtractAt, every failure here is reported and swallowed, including a full disk.
        ReportItemFailure(item, ptExtract, e);
    }
}

void TAbArchive::TagItems(const std::string& FileMask)
{
    for (TAbArchiveItem* item : *FItemList)
        if (item->MatchesStoredNameEx(FileMask))
            item->SetTagged(true);
}

void TAbArchive::UnTagItems(const std::string& FileMask)
{
    for (TAbArchiveItem* item : *FItemList)
        if (item->MatchesStoredNameEx(FileMask))
            item->SetTagged(false);
}

void TAbArchive::ClearTags()
{
    for (TAbArchiveItem* item : *FItemList)
        item->SetTagged(false);
}

int TAbArchive::FindFile(const std::string& aFileName) const
{
    return FItemList->Find(aFileName);
}

int TAbArchive::FindItem(TAbArchiveItem* aItem) const
{
    const int byName = FItemList->Find(aItem->FileName());
    // Find picks the most recently linked item of that name. If that is not this object, a scan by
    // identity is needed.
    if (byName < 0 || FItemList->Get(byName) == aItem)
        return byName;
    // An earlier item of the same name: find that very object.
    for (int i = 0; i < Count(); ++i)
        if (FItemList->Get(i) == aItem)
            return i;
    return byName;
}

// --- Properties -------------------------------------------------------------------

void TAbArchive::SetBaseDirectory(const std::string& Value)
{
    std::string value = Value;
    // "C:\" and "/" keep their separator, "C:\Data\" and "/data/" lose it
    // (on Windows "C:\Data/" too: both separators count there).
    if (value.size() > 1 && (value.back() == AbPathDelim || (AbPathDelim == '\\' && value.back() == '/')) &&
        value[value.size() - 2] != ':')
        value.pop_back();
    // An empty base is accepted and leaves output paths relative to the current folder.
    if (!value.empty() && !SysDirectoryExists(value))
        throw EAbNoSuchDirectory();
    FBaseDirectory = value;
    // A new base makes earlier folder checks meaningless.
    FCheckedFolders.clear();
}

void TAbArchive::SetLogging(bool Value)
{
    FLogging = Value;
    // Each call closes any open log. With an empty log file name the flag is set, but nothing is
    // written.
    FLogStream.reset();
    if (!Value || FLogFile.empty())
        return;
    try {
        FLogStream = std::make_unique<TFileStream>(FLogFile, fmCreate);
        WriteLogLine(FArchiveName, AbStrRes(AbLogStart));
    } catch (const std::exception&) {
        FLogStream.reset();
        throw EAbException(AbStrRes(AbLogCreateError));
    }
}

// One line: name, operation word, date and time, CR LF; UTF-16LE, no BOM.
void TAbArchive::WriteLogLine(const std::string& Name, const std::string& Word)
{
    if (!FLogStream)
        return;
    std::vector<std::uint8_t> bytes;
    // Name and word are joined without a separator, so any spacing must come from the word; "
    // found unhandled " carries its own spaces.
    ForEachUtf16Unit(Name + Word + DateTimeToStr(Now()) + "\r\n", [&bytes](char16_t unit) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    });
    FLogStream->WriteBuffer(bytes.data(), bytes.size());
}
