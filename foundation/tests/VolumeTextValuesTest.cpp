// Version texts, roles, file URLs and snapshot names of the volume model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <unicode/locid.h>

#include "foundation/FileURL.h"
#include "foundation/MLSnapshot.h"
#include "foundation/OperatingSystemVersion.h"
#include "foundation/VolumeRole.h"

// Checks conversions between text and values that need no volume and run no tool: versions, role
// numbers and names, file URLs, and the dates inside snapshot names. Tables pair each input with
// its result, and inputs that must be refused have loops of their own. The snapshot tests depend
// on the process's time zone and default locale, so these are fixed before a date is first read; a
// snapshot keeps the date it has read.
TEST(OperatingSystemVersionText, ParsesAndFormats) {
    struct Case {
        const char* text;
        int64_t major, minor, patch;
        const char* formatted;
    };
    // Empty parts are skipped, so "10..15" reads as 10 and 15. A missing patch counts as 0 and a
    // fourth part is dropped. Signs are read with the number. Formatting leaves out a patch of 0,
    // so "12.3.0" comes back as "12.3".
    for (const Case& c :
         {Case{"10.15.7", 10, 15, 7, "10.15.7"}, Case{"11.0", 11, 0, 0, "11.0"}, Case{"12.3.0", 12, 3, 0, "12.3"},
          Case{"13.1.2.5", 13, 1, 2, "13.1.2"}, Case{"10..15", 10, 15, 0, "10.15"}, Case{".11.2", 11, 2, 0, "11.2"},
          Case{"+10.-1", 10, -1, 0, "10.-1"}}) {
        auto v = operatingSystemVersionFromString(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(*v, (OperatingSystemVersion{c.major, c.minor, c.patch})) << c.text;
        EXPECT_EQ(operatingSystemVersionString(*v), c.formatted) << c.text;
    }
}

TEST(OperatingSystemVersionText, RefusesWhatIsNotAVersion) {
    // Refused are fewer than two numbers, as in "11" or "."; a part that is not wholly a number,
    // where a space or a lone minus sign is enough; and a number too large for 64 bits, which must
    // fail and not wrap.
    for (const char* text : {"11", "abc.1", ".", "", "10.15.7 ", "1.x", "99999999999999999999.1", "-.1", "1. 2"}) {
        auto v = operatingSystemVersionFromString(text);
        ASSERT_FALSE(v.has_value()) << text;
        EXPECT_EQ(v.error().domain, "NSCocoaErrorDomain");
        EXPECT_EQ(v.error().code, 10);
        EXPECT_EQ(v.error().userInfo.at("localizedError"), "String is not transformable into OperatingSystemVersion");
    }
}

TEST(VolumeRoleValues, RawValuesDescriptionsAndRegistryNames) {
    const char* texts[] = {"Preboot", "Recovery", "Virtual Memory",          "Installer", "Time Machine", "System",
                           "Data",    "Update",   "Mounted System Snapshot", "Generic"};
    // The raw value is the index into texts, so the numbers and the order of the strings belong
    // together. The values just outside, -1 and 10, are refused below.
    for (int i = 0; i <= 9; ++i) {
        auto r = volumeRoleFromRawValue(i);
        ASSERT_TRUE(r);
        EXPECT_EQ(static_cast<int64_t>(*r), i);
        EXPECT_EQ(description(*r), texts[i]);
    }
    EXPECT_FALSE(volumeRoleFromRawValue(-1));
    EXPECT_FALSE(volumeRoleFromRawValue(10));
    struct Case {
        const char* name;
        VolumeRole role;
    };
    // Case matters, with "PreBoot" and "Preboot" both accepted; "data" falls to generic like any
    // unknown name here. These are not the description texts: "Backup" is the Time Machine role,
    // while "Time Machine" is unknown.
    for (const Case& c :
         {Case{"PreBoot", VolumeRole::preboot}, Case{"Preboot", VolumeRole::preboot},
          Case{"Recovery", VolumeRole::recovery}, Case{"VM", VolumeRole::virtualMemory},
          Case{"Installer", VolumeRole::installer}, Case{"Backup", VolumeRole::timeMachine},
          Case{"System", VolumeRole::system}, Case{"Data", VolumeRole::data}, Case{"Update", VolumeRole::update},
          Case{"data", VolumeRole::generic}, Case{"", VolumeRole::generic}, Case{"Time Machine", VolumeRole::generic}})
        EXPECT_EQ(volumeRoleFromRegistryName(c.name), c.role) << c.name;
}

TEST(FileURLText, AbsoluteTextNamesAndExtensions) {
    EXPECT_EQ(FileURL::directory("/media/Backup Disk").absoluteString(), "file:///media/Backup%20Disk/");
    EXPECT_EQ(FileURL::directory("/").absoluteString(), "file:///");
    // A directory's path ends in exactly one slash, and the root stays a single one.
    EXPECT_EQ(FileURL::directory("/a//").path, "/a/");
    // Escaping works on UTF-8 bytes, so the two bytes C3 A9 become %C3%A9. A bare # would start a
    // fragment in a URL and becomes %23.
    EXPECT_EQ(FileURL("/x/Caf\xC3\xA9#1.dmg").absoluteString(), "file:///x/Caf%C3%A9%231.dmg");
    // The slash at the end is passed over; otherwise the last component would be empty.
    EXPECT_EQ(FileURL("/x/Backup.sparsebundle/").nameWithoutExtension(), "Backup");
    EXPECT_EQ(FileURL("/x/Backup.sparsebundle/").pathExtension(), "sparsebundle");
    EXPECT_EQ(FileURL("/x/Backup").nameWithoutExtension(), "Backup");
    // A dot that begins the name marks a hidden file and starts no extension.
    EXPECT_EQ(FileURL("/x/.hidden").pathExtension(), "");
    EXPECT_EQ(FileURL("/x/a.b.dmg").nameWithoutExtension(), "a.b");
    EXPECT_EQ(FileURL::directory("/m").appending("Backups.backupdb").path, "/m/Backups.backupdb");
}

namespace {
// Runs the body with TZ and the locale fixed, then puts them back.
struct FixedZone {
    std::string oldTZ;
    bool hadTZ;
    explicit FixedZone(const char* tz) {
        const char* o = getenv("TZ");
        hadTZ = o != nullptr;
        // Copied at once, because the setenv below may invalidate the pointer that getenv
        // returned.
        if (o) oldTZ = o;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~FixedZone() {
        // hadTZ keeps an unset TZ apart from one set to empty text; oldTZ alone would be empty for
        // both.
        if (hadTZ)
            setenv("TZ", oldTZ.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};
}  // namespace

TEST(MLSnapshotNames, DatePartsOfNames) {
    struct Case {
        const char* name;
        const char* ts;
    };
    // ".local" is optional and not part of the date. "Now" has no date and serves as its own ts.
    for (const Case& c : {Case{"com.apple.TimeMachine.2023-05-14-093012.local", "2023-05-14-093012"},
                          Case{"com.apple.TimeMachine.2023-05-14-093012", "2023-05-14-093012"}, Case{"Now", "Now"}}) {
        auto s = MLSnapshot::make(c.name);
        ASSERT_TRUE(s) << c.name;
        EXPECT_EQ(s->id(), c.name);
        EXPECT_EQ(s->ts(), c.ts);
    }
    // The whole name has to match: text before or after it, spaces at the ends, a one-digit month
    // or underscores in place of the dots each make it fail.
    for (const char* bad :
         {"com.apple.TimeMachine.2023-05-14-093012.local.extra", "", " Now", "Now ",
          "com.apple.TimeMachine.2023-5-14-093012.local", "Snapshots for volume group containing disk “x”:",
          "com_apple_TimeMachine_2023-05-14-093012", "xcom.apple.TimeMachine.2023-05-14-093012"})
        EXPECT_FALSE(MLSnapshot::make(bad)) << bad;
}

TEST(MLSnapshotNames, DatesReadAtTheZonesOffsetAndOrder) {
    FixedZone tz("EST5");  // a fixed offset of -5 hours
    auto a = MLSnapshot::make("com.apple.TimeMachine.2023-05-14-093012.local");
    auto b = MLSnapshot::make("com.apple.TimeMachine.2023-05-14-093013");
    ASSERT_TRUE(a && b);
    // 09:30:12 at -05:00 is 14:30:12 UTC.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(a->date()), 1684074612);
    EXPECT_TRUE(*a < *b);
    EXPECT_FALSE(*b < *a);
    // The same second as a under another name. Neither sorts before the other, so the order goes
    // by date and the name breaks no tie.
    auto c = MLSnapshot::make("com.apple.TimeMachine.2023-05-14-093012");
    EXPECT_FALSE(*a < *c);
    EXPECT_FALSE(*c < *a);
    // The date is kept once read, even when the date part is set again.
    a->setTs("2024-01-01-000000");
    EXPECT_EQ(std::chrono::system_clock::to_time_t(a->date()), 1684074612);
}

TEST(MLSnapshotNames, NowIsTheMomentOfItsFirstRead) {
    MLSnapshot now;
    EXPECT_EQ(now.id(), "Now");
    EXPECT_EQ(now.description(), "Now");
    // Taken after now was constructed but before its date is read, so the lower bound fails if the
    // moment were that of construction.
    auto before = std::chrono::system_clock::now();
    auto d = now.date();
    EXPECT_GE(d, before);
    EXPECT_LE(d, std::chrono::system_clock::now());
    EXPECT_EQ(now.date(), d);
}

TEST(MLSnapshotNames, DescriptionInTheUsersLocale) {
    FixedZone tz("UTC0");
    UErrorCode status = U_ZERO_ERROR;
    // ICU's default locale applies to the whole process and has to be set before the description
    // is formatted.
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    auto s = MLSnapshot::make("com.apple.TimeMachine.2023-05-14-093012.local");
    ASSERT_TRUE(s);
    std::string text = s->description();
    // Full date style names the weekday and month; medium time keeps the seconds.
    EXPECT_NE(text.find("2023"), std::string::npos) << text;
    // Searched for without what surrounds it, as the joining text and the space before AM depend
    // on ICU's locale data.
    EXPECT_NE(text.find("9:30:12"), std::string::npos) << text;
    // Searching backwards from position 0 can match only at the start, so the text must begin with
    // the date.
    EXPECT_EQ(text.rfind("Sunday, May 14, 2023", 0), 0u) << text;
}
