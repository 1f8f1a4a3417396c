// Archive items, the item list with its name hash, and extra-field blocks.
#include "AbArcTyp.h"
#include "AbUtils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The smallest concrete item: it stores its name through HoldFileName and reports the directory
// flag given when it was built.
class TestItem : public TAbArchiveItem {
public:
    explicit TestItem(std::string name, bool isDirectory = false) : FIsDir(isDirectory) { HoldFileName(std::move(name)); }
    bool IsDirectory() const override { return FIsDir; }

private:
    bool FIsDir;
};

// Wraps a TestItem in a unique_ptr, the form Add and Put take when the list takes ownership.
std::unique_ptr<TAbArchiveItem> Item(std::string name, bool isDirectory = false)
{
    return std::make_unique<TestItem>(std::move(name), isDirectory);
}

// Lookups through the name hash: every name found in any ASCII case, names
// that share a bucket kept apart, a removed name gone while its bucket mate
// stays; names beyond ASCII compare byte for byte.
TEST(AbArchiveList, LookupsByNameSurviveSharedBuckets)
{
    TAbArchiveList list;
    std::vector<std::string> names;
    // i % 7 spreads the names over seven directories while the number keeps each name unique.
    for (int i = 0; i < 3000; ++i) // more names than buckets
        names.push_back("dir" + std::to_string(i % 7) + "/Punti_" + std::to_string(i) + ".csv");
    names.push_back("\xC3\xA9t\xC3\xA9.txt"); // été
    for (const auto& name : names)
        list.Add(Item(name));

    // Swaps only the ASCII letters; bytes of 0x80 and above, as in the UTF-8 name, pass through
    // unchanged.
    auto flipCase = [](std::string name) {
        for (char& c : name)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return name;
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Find gives the index in adding order, and the case-flipped name must give the same
        // index.
        ASSERT_EQ(list.Find(names[i]), static_cast<int>(i)) << names[i];
        ASSERT_EQ(list.Find(flipCase(names[i])), static_cast<int>(i)) << names[i];
    }
    EXPECT_EQ(list.Find("dir0/Punti_3000.csv"), -1);
    EXPECT_EQ(list.Find("\xC3\x89T\xC3\x89.TXT"), -1); // ÉTÉ: only ASCII letters fold

    // Two names in one bucket: removing one leaves the other findable.
    std::size_t first = 0, second = 0;
    // Looks for the first pair of names with the same BucketOf; second stays 0 if none exists,
    // since a match always has i of at least 1.
    for (std::size_t i = 1; i < names.size() && second == 0; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (TAbArchiveList::BucketOf(names[i]) == TAbArchiveList::BucketOf(names[j])) {
                first = j;
                second = i;
                break;
            }
    ASSERT_NE(second, 0u) << "no two names share a bucket";
    // Deleting first shifts every later item down by one, hence second - 1 below, as first is
    // always below second.
    list.Delete(static_cast<int>(first));
    EXPECT_EQ(list.Find(names[first]), -1);
    EXPECT_EQ(list.Find(names[second]), static_cast<int>(second) - 1);
}

TEST(AbArchiveList, EqualNamesFindTheLaterItemAndDeleteOrPutKeepTheChains)
{
    TAbArchiveList list;
    list.Add(Item("Readme.txt"));
    list.Add(Item("other"));
    // Equal to Readme.txt once ASCII letters are folded; Find answers with the later of the two,
    // index 2.
    list.Add(Item("README.TXT"));
    EXPECT_EQ(list.Find("readme.TXT"), 2);
    // True here while two items share the folded name; the checks below give false once no item
    // holds the name and when its only holder is marked aaDelete.
    EXPECT_TRUE(list.IsActiveDupe("readme.txt"));

    // Removing the later duplicate leaves the chain pointing at the earlier Readme.txt, and
    // "other" keeps index 1.
    list.Delete(2);
    EXPECT_EQ(list.Find("readme.txt"), 0);
    EXPECT_EQ(list.Find("OTHER"), 1);

    // The old name leaves the hash with the replaced item, and the new one is findable at the same
    // index.
    list.Put(0, Item("replaced"));
    EXPECT_EQ(list.Find("readme.txt"), -1);
    EXPECT_EQ(list.Find("Replaced"), 0);
    EXPECT_FALSE(list.IsActiveDupe("readme.txt"));

    list.Get(0)->SetAction(aaDelete);
    EXPECT_FALSE(list.IsActiveDupe("replaced"));

    // Renaming moves the item to its new name in the hash, so the old name no longer finds it.
    list.Rename(1, "renamed");
    EXPECT_EQ(list.Find("other"), -1);
    EXPECT_EQ(list.Find("RENAMED"), 1);

    // Clear empties the hash as well, and the next Add starts again at index 0.
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Find("replaced"), -1);
    list.Add(Item("again"));
    EXPECT_EQ(list.Find("again"), 0);
}

TEST(AbArchiveList, OnlyAsciiLettersFoldCase)
{
    TAbArchiveList list;
    list.Add(Item("\xC3\x84.txt"));   // Ä.txt
    EXPECT_EQ(list.Find("\xC3\x84.TXT"), 0);
    // Ä is C3 84 and ä is C3 A4: they differ in a byte above ASCII, which is never folded.
    EXPECT_EQ(list.Find("\xC3\xA4.txt"), -1);   // ä.txt
}

TEST(AbArchiveList, ChainsStayRightThroughManyDeletesAndPuts)
{
    // 3000 names in 1021 buckets: every bucket holds a chain.
    TAbArchiveList list;
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        names.push_back("dir/file" + std::to_string(i));
        list.Add(Item(names.back()));
    }
    std::set<std::string> gone;
    // Deletes from the back so the indices still to come stay valid: 2990, 2983, down to 1, 428
    // deletions in all. The names vector is erased in the same order so it keeps mirroring the
    // list.
    for (int i = 2990; i >= 0; i -= 7) {
        gone.insert(names[static_cast<std::size_t>(i)]);
        names.erase(names.begin() + i);
        list.Delete(i);
    }
    // Every 11th remaining item is replaced; its old name goes into gone, and the put names cannot
    // clash with any file name.
    for (std::size_t i = 0; i < names.size(); i += 11) {
        gone.insert(names[i]);
        names[i] = "put" + std::to_string(i);
        list.Put(static_cast<int>(i), Item(names[i]));
    }
    // 3000 - 428 = 2572 items remain.
    ASSERT_EQ(list.Count(), static_cast<int>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(list.Find(names[i]), static_cast<int>(i)) << names[i];
    for (const auto& name : gone)
        ASSERT_EQ(list.Find(name), -1) << name;
}

TEST(AbArchiveList, EnumeratesInOrderAndChecksIndices)
{
    TAbArchiveList list;
    for (const char* name : {"a", "b", "c"})
        list.Add(Item(name));
    std::string seen;
    // The range-for yields the items as TAbArchiveItem pointers in index order.
    for (TAbArchiveItem* item : list)
        seen += item->FileName();
    EXPECT_EQ(seen, "abc");

    seen.clear();
    // MoveNext must come before the first Current, and on an empty list it returns false at once.
    auto enumerator = list.GetEnumerator();
    while (enumerator.MoveNext())
        seen += enumerator.Current()->FileName();
    EXPECT_EQ(seen, "abc");
    EXPECT_FALSE(TAbArchiveList().GetEnumerator().MoveNext());

    // An out-of-range Get throws EListError with the index in its message.
    try {
        list.Get(5);
        FAIL() << "nothing raised";
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (5)");
    }
    // A negative index and an index equal to Count, here 3, are both out of range.
    EXPECT_THROW(list.Delete(-1), EListError);
    EXPECT_THROW(list.Put(3, Item("x")), EListError);
}

TEST(AbArchiveItem, DerivedProperties)
{
    TestItem file("a/b/c.txt");
    file.SetDiskFileName("a/b/c.txt");
    // Both paths keep the folder part with its trailing separator and drop the file name.
    EXPECT_EQ(file.DiskPath(), "a/b/");
    EXPECT_EQ(file.StoredPath(), "a/b/");
    EXPECT_EQ(file.NativeFileAttributes(), 0u);
    // A directory carries attribute 0x10, while a plain file has none.
    EXPECT_EQ(TestItem("d/", true).NativeFileAttributes(), 0x10u);
    EXPECT_EQ(file.Action(), aaNone);

    // DOS date is (year - 1980) << 9 | month << 5 | day, so 2001 gives 21. DOS time stores seconds
    // halved, so 7 s gives 3, and the reading back on the next lines shows 6 s.
    file.SetLastModTimeAsDateTime(EncodeDate(2001, 2, 3) + EncodeTime(4, 5, 7, 0));
    EXPECT_EQ(file.LastModFileDate(), (21 << 9) | (2 << 5) | 3);
    EXPECT_EQ(file.LastModFileTime(), (4 << 11) | (5 << 5) | 3);
    EXPECT_DOUBLE_EQ(file.LastModTimeAsDateTime(), EncodeDate(2001, 2, 3) + EncodeTime(4, 5, 6, 0));
}

TEST(AbArchiveItem, MatchesStoredNameEx)
{
    const struct {
        const char* Name;
        bool IsDirectory;
        const char* Mask;
        bool Matches;
    } cases[] = {
        {"a.csv", false, "*.txt, *.csv", true},          // elements are trimmed
        {"a.txt", false, "*.txt, *.csv", true},
        {"a.doc", false, "*.txt, *.csv", false},
        {"b.doc", false, "a.txt;b.doc", true},
        {"a.txt", false, "", false},                      // an empty mask matches nothing
        {"", false, "", false},
        {"", false, "*.txt; ", true},                     // an empty element matches only an empty name
        {"a.txt", false, "*.doc;\t", false},
        {"README", false, "*.*", true},
        {"", false, "*.*", false},
        {"sub/dir/a.txt", false, "*.TXT", true},
        {"sub/dir/a.txt", false, "dir/*.txt", false},
        {"sub/dir/a.txt", false, "sub\\dir\\*.txt", true},  // either separator
        {"sub\\dir\\a.txt", false, "sub/dir/a.txt", true},
        {"a.txt", false, "C:\\*.txt", true},              // the mask's drive is dropped
        {"sub/", true, "sub", true},                     // a directory's trailing separator goes
        {"sub/", false, "sub", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " ~ " + c.Mask);
        EXPECT_EQ(TestItem(c.Name, c.IsDirectory).MatchesStoredNameEx(c.Mask), c.Matches);
    }
}

// --- Extra fields ---------------------------------------------------------------

class CountingExtraField : public TAbExtraField {
public:
    // Counts the NotifyChanged calls, one for each change the field reports.
    int Changes = 0;

protected:
    void NotifyChanged() override { ++Changes; }
};

// Takes ints so byte lists can mix numbers and character literals; each value is cast to one byte.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The data of one sub-field as a string, or "<absent>" when Get finds no sub-field with that id.
std::string DataOf(TAbExtraField& field, std::uint16_t id)
{
    const std::uint8_t* data;
    std::uint16_t size;
    if (!field.Get(id, data, size))
        return "<absent>";
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Each sub-field is a two-byte id and a two-byte size, low byte first, then the data: {1, 0, 2, 0,
// 'a', 'b'} is id 1 with 2 bytes. Up to three bytes left after the last sub-field are shorter than
// a header and are ignored.
TEST(AbExtraField, WalkCutsAnOverlongLastSubFieldAndIgnoresStrayBytes)
{
    const struct {
        const char* Name;
        std::vector<std::uint8_t> Buffer;
        int Count;
        std::uint16_t Id;
        std::string Data;
    } cases[] = {
        {"two fields", Bytes({1, 0, 2, 0, 'a', 'b', 2, 0, 1, 0, 'c'}), 2, 2, "c"},
        {"last claims 10, 3 remain", Bytes({1, 0, 2, 0, 'a', 'b', 2, 0, 10, 0, 'x', 'y', 'z'}), 2, 2, "xyz"},
        {"only field claims 0xFFFF", Bytes({7, 0, 0xFF, 0xFF, 'q'}), 1, 7, "q"},
        {"1 stray byte", Bytes({1, 0, 1, 0, 'a', 9}), 1, 1, "a"},
        {"3 stray bytes", Bytes({1, 0, 1, 0, 'a', 9, 0, 0}), 1, 9, "<absent>"},
        {"shorter than a header", Bytes({1, 0, 0}), 0, 1, "<absent>"},
        {"empty", {}, 0, 1, "<absent>"},
        {"first of two equal ids wins", Bytes({5, 0, 1, 0, 'a', 5, 0, 1, 0, 'b'}), 2, 5, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TAbExtraField field;
        field.SetBuffer(c.Buffer);
        EXPECT_EQ(field.Count(), c.Count);
        EXPECT_EQ(DataOf(field, c.Id), c.Data);
        EXPECT_EQ(field.Has(c.Id), c.Data != "<absent>");
    }

    // The cut is written back: the block now describes itself correctly.
    TAbExtraField field;
    field.SetBuffer(Bytes({2, 0, 10, 0, 'x', 'y', 'z'}));
    // Counting walks the buffer, and the walk writes the cut size back, here 10 becoming the 3
    // bytes that remain.
    field.Count();
    EXPECT_EQ(field.Buffer(), Bytes({2, 0, 3, 0, 'x', 'y', 'z'}));
}

TEST(AbExtraField, PutDeleteAndNotifications)
{
    CountingExtraField field;
    // Put of a new id appends header and data at the end.
    field.Put(1, "ab", 2);
    field.Put(2, "c", 1);
    EXPECT_EQ(field.Buffer(), Bytes({1, 0, 2, 0, 'a', 'b', 2, 0, 1, 0, 'c'}));

    field.Put(1, "XY", 2);   // same size: overwritten in place
    EXPECT_EQ(field.Buffer(), Bytes({1, 0, 2, 0, 'X', 'Y', 2, 0, 1, 0, 'c'}));

    field.Put(1, "Z", 1);    // other size: removed and appended
    EXPECT_EQ(field.Buffer(), Bytes({2, 0, 1, 0, 'c', 1, 0, 1, 0, 'Z'}));
    EXPECT_EQ(field.GetID(0), 2);
    EXPECT_EQ(field.GetID(1), 1);
    // Only two sub-fields exist, so index 2 is out of range.
    try {
        field.GetID(2);
        FAIL() << "nothing raised";
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (2)");
    }

    // Delete takes an id, not an index: it removes id 2 and leaves id 1.
    field.Delete(2);
    EXPECT_EQ(field.Buffer(), Bytes({1, 0, 1, 0, 'Z'}));
    field.Delete(42);
    // Four Puts and one real Delete make 5; deleting the absent id 42 reports no change.
    EXPECT_EQ(field.Changes, 5);

    std::unique_ptr<TMemoryStream> stream;
    // The stream holds a copy of the sub-field's one byte, positioned at its start; an absent id
    // gives false.
    ASSERT_TRUE(field.GetStream(1, stream));
    EXPECT_EQ(stream->Position(), 0);
    EXPECT_EQ(stream->Size(), 1);
    EXPECT_FALSE(field.GetStream(2, stream));

    field.Clear();
    EXPECT_TRUE(field.Buffer().empty());
    EXPECT_EQ(field.Changes, 6);
}

TEST(AbExtraField, AssignCloneAndLoad)
{
    TAbExtraField source;
    source.SetBuffer(Bytes({1, 0, 1, 0, 'a', 2, 0, 2, 0, 'b', 'c'}));

    TAbExtraField copy;
    // Assign makes the copy's buffer equal to the source's.
    copy.Assign(source);
    EXPECT_EQ(copy.Buffer(), source.Buffer());

    TAbExtraField target;
    target.Put(3, "z", 1);
    // Copies id 2 from the source into the target, next to the target's own id 3.
    target.CloneFrom(source, 2);
    EXPECT_EQ(DataOf(target, 2), "bc");
    target.CloneFrom(source, 3);   // absent in the source: deleted here
    EXPECT_FALSE(target.Has(3));
    target.CloneFrom(target, 2);   // from itself: unchanged
    EXPECT_EQ(target.Buffer(), Bytes({2, 0, 2, 0, 'b', 'c'}));

    TMemoryStream stream;
    stream.WriteBuffer("\x01\x00\x01\x00q", 5);
    stream.SetPosition(0);
    // LoadFromStream reads exactly the given count; asking for 6 from a 5-byte stream throws
    // EReadError.
    target.LoadFromStream(stream, 5);
    EXPECT_EQ(DataOf(target, 1), "q");
    stream.SetPosition(0);
    EXPECT_THROW(target.LoadFromStream(stream, 6), EReadError);
}

TEST(AbArchiveStreamHelper, RefusesAMissingStream)
{
    // Stubs every abstract member so that only the constructor's own check is tested.
    struct Helper : TAbArchiveStreamHelper {
        using TAbArchiveStreamHelper::TAbArchiveStreamHelper;
        void ExtractItemData(TStream&) override {}
        bool FindFirstItem() override { return false; }
        bool FindNextItem() override { return false; }
        void ReadHeader() override {}
        void ReadTail() override {}
        bool SeekItem(int) override { return false; }
        void WriteArchiveHeader() override {}
        void WriteArchiveItem(TStream&) override {}
        void WriteArchiveTail() override {}
        int GetItemCount() override { return 0; }
    };
    try {
        // A null stream is refused in the constructor with the message "nil stream".
        Helper helper(nullptr);
        FAIL() << "nothing raised";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "nil stream");
    }
    TMemoryStream stream;
    EXPECT_NO_THROW(Helper{&stream});
}

} // namespace
