// The copy decision of one item from the two items' status alone.
#include "copyengine/item/ItemCompare.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using mlcopy::CopyMode;
using mlcopy::ItemCopy;
using mlcopy::ItemStat;

// Builds the status that source and target share before a case changes the target. The type bits
// are joined with permissions 0644, so the same values serve for files, folders, symlinks and
// devices.
ItemStat file(uint32_t type = S_IFREG) {
    ItemStat st;
    st.mode = type | 0644;
    st.uid = 501;
    st.gid = 20;
    st.size = 4096;
    st.mtimeSec = 1700000000;
    // Not zero, so that a case can take one nanosecond away, 500 to 499, and stay within the same
    // second.
    st.mtimeNsec = 500;
    st.nlink = 1;
    return st;
}

// One row of the decision table: how the target departs from the source, under which mode, and
// what must be copied as a result.
struct Case {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    CopyMode mode;
    // False stands for times compared in whole seconds: a target one nanosecond off then counts as
    // having the same time.
    bool nanoseconds;
    // An S_IF type bit pattern without permissions; both items start with it. It matters because
    // size is ignored for folders and the device number counts for device nodes only.
    uint32_t type;
    // Changes the target's status from a copy of the source; none: no target.
    std::optional<std::function<void(ItemStat&)>> target;
    // "everything" outranks "metadata". "attributesDecide" is the answer in mode "different" when
    // the status shows no difference that counts, so the status alone cannot settle the matter.
    ItemCopy expected;
};

// Lets GoogleTest print a failing case by name; without it the parameter would appear as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class ItemCompareTest : public testing::TestWithParam<Case> {};

// The target begins as an exact copy of the source and the case's function then alters it, so a
// result can come only from the fields that function touches. No files are created, which is why
// no root rights or volumes are needed.
TEST_P(ItemCompareTest, DecidesFromTheStatusAlone) {
    const Case& c = GetParam();
    const ItemStat source = file(c.type);
    ItemStat target = source;
    // The first star opens the optional and the second pair of parentheses calls the function
    // inside it.
    if (c.target) (*c.target)(target);
    // A missing target is passed as a null pointer, not as an empty status, and must give
    // "everything" in whichever mode.
    EXPECT_EQ(mlcopy::itemCompare(source, c.target ? &target : nullptr, c.mode, c.nanoseconds), c.expected);
}

// A target that exists and equals the source. This is not the same as nullopt, which means that
// there is no target.
auto same = [](ItemStat&) {};

// Mode "all" copies everything. "newer" does so only for an older target and otherwise copies
// nothing. "different" copies everything when time, a file's size or a device's number differs,
// metadata when owner, group, permissions or a copied flag differs, and otherwise leaves it to the
// attributes. The boundary rows come in pairs: one nanosecond counts or not depending on the
// nanoseconds switch, 4096 more bytes do not matter for a folder while one byte does for a file,
// and makedev(1, 3) counts on a character device but not on a regular file.
INSTANTIATE_TEST_SUITE_P(Cases, ItemCompareTest,
                         testing::Values(Case{"absent_all", CopyMode::all, true, S_IFREG, std::nullopt,
                                              ItemCopy::everything},
                                         Case{"absent_newer", CopyMode::newer, true, S_IFREG, std::nullopt,
                                              ItemCopy::everything},
                                         Case{"absent_different", CopyMode::different, true, S_IFDIR, std::nullopt,
                                              ItemCopy::everything},
                                         Case{"all_rewrites_an_equal_item", CopyMode::all, true, S_IFREG, same,
                                              ItemCopy::everything},
                                         Case{"newer_keeps_an_equal_item", CopyMode::newer, true, S_IFREG, same,
                                              ItemCopy::none},
                                         Case{"newer_rewrites_an_older_target", CopyMode::newer, true, S_IFREG,
                                              [](ItemStat& t) { t.mtimeSec -= 1; }, ItemCopy::everything},
                                         Case{"newer_keeps_a_newer_target", CopyMode::newer, true, S_IFREG,
                                              [](ItemStat& t) {
                                                  // The target is at 1700000001, one second ahead, and
                                                  // also has another owner. Mode "newer" looks at the
                                                  // time alone, so the owner must not lead to a
                                                  // metadata copy.
                                                  t.mtimeSec += 1;
                                                  t.uid = 0;
                                              },
                                              ItemCopy::none},
                                         Case{"newer_nanoseconds_older", CopyMode::newer, true, S_IFREG,
                                              [](ItemStat& t) { t.mtimeNsec -= 1; }, ItemCopy::everything},
                                         Case{"newer_nanoseconds_not_kept", CopyMode::newer, false, S_IFREG,
                                              [](ItemStat& t) { t.mtimeNsec -= 1; }, ItemCopy::none},
                                         Case{"different_equal_status", CopyMode::different, true, S_IFREG, same,
                                              ItemCopy::attributesDecide},
                                         Case{"different_time", CopyMode::different, true, S_IFREG,
                                              [](ItemStat& t) { t.mtimeSec += 1; }, ItemCopy::everything},
                                         Case{"different_nanoseconds", CopyMode::different, true, S_IFREG,
                                              [](ItemStat& t) { t.mtimeNsec += 1; }, ItemCopy::everything},
                                         Case{"different_nanoseconds_not_kept", CopyMode::different, false, S_IFREG,
                                              [](ItemStat& t) { t.mtimeNsec += 1; }, ItemCopy::attributesDecide},
                                         Case{"different_size", CopyMode::different, true, S_IFREG,
                                              [](ItemStat& t) { t.size += 1; }, ItemCopy::everything},
                                         Case{"folder_size_is_no_difference", CopyMode::different, true, S_IFDIR,
                                              [](ItemStat& t) { t.size += 4096; }, ItemCopy::attributesDecide},
                                         Case{"device_number", CopyMode::different, true, S_IFCHR,
                                              [](ItemStat& t) { t.rdev = makedev(1, 3); }, ItemCopy::everything},
                                         Case{"block_device_number", CopyMode::different, true, S_IFBLK,
                                              [](ItemStat& t) { t.rdev = makedev(7, 1); }, ItemCopy::everything},
                                         Case{"device_number_of_a_file_is_none", CopyMode::different, true, S_IFREG,
                                              [](ItemStat& t) { t.rdev = makedev(1, 3); }, ItemCopy::attributesDecide},
                                         Case{"owner", CopyMode::different, true, S_IFREG,
                                              [](ItemStat& t) { t.uid = 0; }, ItemCopy::metadata},
                                         Case{"group", CopyMode::different, true, S_IFLNK,
                                              [](ItemStat& t) { t.gid = 0; }, ItemCopy::metadata},
                                         Case{"permissions", CopyMode::different, true, S_IFREG,
                                              [](ItemStat& t) { t.mode = S_IFREG | 0600; }, ItemCopy::metadata},
                                         Case{"setuid_bit", CopyMode::different, true, S_IFREG,
                                              [](ItemStat& t) { t.mode |= S_ISUID; }, ItemCopy::metadata},
                                         Case{"immutable_flag", CopyMode::different, true, S_IFREG,
                                              [](ItemStat& t) { t.attrs |= STATX_ATTR_IMMUTABLE; }, ItemCopy::metadata},
                                         Case{"nodump_flag", CopyMode::different, true, S_IFDIR,
                                              [](ItemStat& t) { t.attrs |= STATX_ATTR_NODUMP; }, ItemCopy::metadata},
                                         Case{"flag_not_copied", CopyMode::different, true, S_IFREG,
                                              [](ItemStat& t) { t.attrs |= STATX_ATTR_COMPRESSED; },
                                              ItemCopy::attributesDecide},
                                         Case{"data_wins_over_metadata", CopyMode::different, true, S_IFREG,
                                              [](ItemStat& t) {
                                                  // Size and owner both differ. The size calls for the
                                                  // data, and the result must not stop at "metadata"
                                                  // because of the owner.
                                                  t.size = 0;
                                                  t.uid = 0;
                                              },
                                              ItemCopy::everything},
                                         Case{"access_time_is_no_difference", CopyMode::different, true, S_IFREG,
                                              [](ItemStat& t) {
                                                  // These fields differ between good copies as a
                                                  // matter of course: reading moves the access time,
                                                  // and inode numbers belong to their own file system.
                                                  // The link count, 1 against 2, is no reason to copy
                                                  // here either.
                                                  t.atimeSec += 100;
                                                  t.ino += 1;
                                                  t.nlink = 2;
                                              },
                                              ItemCopy::attributesDecide}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
