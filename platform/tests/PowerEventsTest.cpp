/*
 * Exercises a power-event schedule kept in a plist registry, whose earliest wake time is mirrored
 * as Unix seconds into an alarm file. The tests call schedule, cancel and scheduled on real files
 * in a temporary directory, then compare the listed events and the alarm text. Two of them also
 * look at the registry on disk, one for its contents after a rewrite and one for the modes of the
 * file and its new folders.
 */
#include "platform/Plist.h"
#include "platform/PowerEvents.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <ctime>

#include <sys/stat.h>

namespace {

using platform::PowerEvent;
using platform::PowerEvents;

// Drops trailing newlines and spaces, so the comparisons hold whether or not the number is written
// with a line end.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Member order matters: registry and alarm are built from dir, and events from both. The "var"
// folder is not made here, so schedule has to create it.
struct Fixture {
    mltest::TempDir dir{"mlpower"};
    std::filesystem::path registry = dir / "var" / "power-events.plist";
    std::filesystem::path alarm = dir / "wakealarm";
    PowerEvents events{registry, alarm};
    std::time_t now = std::time(nullptr);
    Fixture() { mltest::writeFile(alarm, ""); }
    std::string alarmText() const { return trimmed(mltest::readFile(alarm)); }
};

TEST(PowerEvents, EarliestFutureWakeIsProgrammedIntoTheAlarm) {
    Fixture f;
    PowerEvent later{f.now + 7200, "mlbackupbytime", "wake"};
    PowerEvent sooner{f.now + 3600, "mlbackupbytime", "wake"};
    // The earliest of the three dates, so choosing the smallest date without looking at the type
    // would program now + 60 instead of now + 3600.
    PowerEvent sleep{f.now + 60, "mlbackupbytime", "sleep"};
    ASSERT_TRUE(f.events.schedule(later));
    EXPECT_EQ(f.alarmText(), std::to_string(later.date));
    ASSERT_TRUE(f.events.schedule(sooner));
    ASSERT_TRUE(f.events.schedule(sleep));
    // A sleep event does not wake the machine.
    EXPECT_EQ(f.alarmText(), std::to_string(sooner.date));
    auto listed = f.events.scheduled();
    ASSERT_TRUE(listed);
    // Events were added as later, sooner, sleep but are listed by date: +60, +3600, +7200.
    EXPECT_EQ(*listed, (std::vector<PowerEvent>{sleep, sooner, later}));

    // Cancelling the programmed wake moves the alarm on to the next one, from now + 3600 to now +
    // 7200.
    ASSERT_TRUE(f.events.cancel(sooner));
    EXPECT_EQ(f.alarmText(), std::to_string(later.date));
    ASSERT_TRUE(f.events.cancel(later));
    EXPECT_EQ(f.alarmText(), "0") << "no wake-up left: the alarm is cleared";
}

TEST(PowerEvents, SameEventIsReplacedAndCancelNeedsTimeNameAndType) {
    Fixture f;
    PowerEvent e{f.now + 600, "mlbackupbytime", "wake"};
    ASSERT_TRUE(f.events.schedule(e));
    ASSERT_TRUE(f.events.schedule(e));
    EXPECT_EQ(f.events.scheduled()->size(), 1u);
    // Each variant differs from e in just one field, so a cancel that ignored that field would
    // remove e and break the count below.
    for (PowerEvent other : {PowerEvent{e.date + 1, e.identifier, e.type}, PowerEvent{e.date, "other", e.type},
                             PowerEvent{e.date, e.identifier, "poweron"}}) {
        auto r = f.events.cancel(other);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ENOENT);
    }
    EXPECT_EQ(f.events.scheduled()->size(), 1u);
    // Another program's event at the same time stays when ours goes.
    ASSERT_TRUE(f.events.schedule({e.date, "other", "wake"}));
    ASSERT_TRUE(f.events.cancel(e));
    EXPECT_EQ(*f.events.scheduled(), (std::vector<PowerEvent>{{e.date, "other", "wake"}}));
}

TEST(PowerEvents, RefusesPastTimesAndUnknownTypes) {
    Fixture f;
    EXPECT_FALSE(f.events.schedule({f.now - 10, "mlbackupbytime", "wake"}));
    EXPECT_FALSE(f.events.schedule({f.now + 10, "mlbackupbytime", "nap"}));
    // A refused event leaves no trace: not even an empty registry is written, and scheduled()
    // reads the absent file as an empty list.
    EXPECT_FALSE(std::filesystem::exists(f.registry));
    EXPECT_TRUE(f.events.scheduled()->empty());
}

TEST(PowerEvents, PassedEventsAreDroppedAndAlarmFileIsNeverCreated) {
    mltest::TempDir dir("mlpower");
    auto registry = dir / "power-events.plist";
    std::time_t now = std::time(nullptr);
    // A registry holding an event whose time has passed.
    platform::plist::Array old{platform::plist::Dict{{"time", platform::plist::Date::fromUnix(now - 100)},
                                                     {"scheduledby", "mlbackupbytime"},
                                                     {"eventtype", "wake"}}};
    ASSERT_TRUE(platform::plist::writeFile(registry, platform::plist::Value(old)));
    PowerEvents events(registry, dir / "no-rtc" / "wakealarm");
    EXPECT_TRUE(events.scheduled()->empty());
    ASSERT_TRUE(events.schedule({now + 100, "mlbackupbytime", "wake"}));
    auto stored = platform::plist::readFile(registry);
    ASSERT_TRUE(stored);
    // One entry, not two: schedule wrote the registry back without the event at now - 100.
    EXPECT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].getString("scheduledby"), "mlbackupbytime");
    EXPECT_FALSE(std::filesystem::exists(dir / "no-rtc"));
}

TEST(PowerEvents, RegistryFolderIsNotOpenToOthersWhateverTheUmask) {
    mltest::TempDir dir("mlpower");
    PowerEvents events(dir / "new" / "folder" / "power-events.plist", dir / "wakealarm");
    // A umask of 0 removes no bits, so 0755 and 0644 must come from the modes the code sets
    // itself. Under the common 022, a folder made with 0777 would also end up as 0755 and hide the
    // difference.
    mode_t old = ::umask(0);
    auto r = events.schedule({std::time(nullptr) + 60, "mlbackupbytime", "wake"});
    ::umask(old);
    ASSERT_TRUE(r);
    struct stat st {};
    for (auto folder : {dir / "new", dir / "new" / "folder"}) {
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
    ASSERT_EQ(::stat((dir / "new" / "folder" / "power-events.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
