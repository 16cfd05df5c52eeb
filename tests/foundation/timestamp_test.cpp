/*
 * Checks Timestamp and the date formatting and parsing functions against glibc, in one fixed time
 * zone. The fixture sets that zone before each test, and its helpers turn calendar dates into the
 * expected time_t values and reference texts. The case tables call at(), so they have to be built
 * inside the test bodies, after SetUp has run; as globals they would be computed in the machine's
 * own zone. Two tests add random times from a fixed seed, which keeps their failures repeatable.
 */
#include "foundation/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// Local time arithmetic is checked in a zone with daylight saving; glibc's
// mktime/localtime_r/strftime/strptime serve as the reference.
class TimestampTest : public ::testing::Test {
  protected:
    // The zone is set for the whole process, and tzset makes glibc take it up. Without data for
    // the zone glibc falls back to UTC, where July has no summer time; the assertion then stops
    // the test before its body runs, instead of letting many expectations fail for no clear
    // reason.
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        struct tm summer = local(2024, 7, 1, 12, 0, 0);
        ASSERT_EQ(summer.tm_isdst, 1) << "time zone data for Europe/Berlin is missing";
    }

    // The glibc time of a local date and time.
    static time_t at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
        struct tm tm = {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        // -1 makes mktime work out whether summer time holds at that date. With 0, a July time
        // would be taken as winter time and land an hour off.
        tm.tm_isdst = -1;
        return mktime(&tm);
    }
    static struct tm local(int y, int mo, int d, int h, int mi, int s) {
        time_t t = at(y, mo, d, h, mi, s);
        struct tm tm;
        localtime_r(&t, &tm);
        return tm;
    }
    static std::string strftime_text(time_t t, const char* format) {
        struct tm tm;
        localtime_r(&t, &tm);
        char buffer[128];
        strftime(buffer, sizeof buffer, format, &tm);
        return buffer;
    }
};

// Months and years treat a missing day differently. AddMonths falls back to the last day of the
// target month, so 31 January plus one month is 28 or 29 February. AddYears runs over into the
// next month, so 29 February 2024 plus one year is 1 March 2025. A result before 1970 makes the
// stamp not valid.
TEST_F(TimestampTest, AddMonthsAndYearsFollowTheLocalCalendar) {
    struct Case {
        time_t from;
        enum { kMonths, kYears } unit;
        int amount;
        time_t expected;  // -1: the stamp becomes not valid
    };
    const Case cases[] = {
        {at(2023, 1, 31, 12), Case::kMonths, 1, at(2023, 2, 28, 12)},
        {at(2024, 1, 31, 12), Case::kMonths, 1, at(2024, 2, 29, 12)},
        {at(2024, 3, 31, 8), Case::kMonths, -1, at(2024, 2, 29, 8)},
        {at(2023, 3, 31, 8), Case::kMonths, -1, at(2023, 2, 28, 8)},
        {at(2023, 12, 15, 9), Case::kMonths, 1, at(2024, 1, 15, 9)},
        {at(2023, 1, 10, 9), Case::kMonths, -13, at(2021, 12, 10, 9)},
        {at(2023, 5, 31, 23, 30), Case::kMonths, 25, at(2025, 6, 30, 23, 30)},
        // Across the start of summer time the local clock time stays.
        {at(2024, 3, 15, 12), Case::kMonths, 1, at(2024, 4, 15, 12)},
        {at(2024, 10, 15, 12), Case::kMonths, 1, at(2024, 11, 15, 12)},
        {at(1970, 1, 15, 12), Case::kMonths, -1, -1},
        {at(2024, 2, 29, 10), Case::kYears, 1, at(2025, 3, 1, 10)},
        {at(2023, 7, 1, 10), Case::kYears, 1, at(2024, 7, 1, 10)},
        {at(2024, 12, 31, 23, 59, 59), Case::kYears, -4, at(2020, 12, 31, 23, 59, 59)},
        {at(1971, 6, 1), Case::kYears, -2, -1},
    };
    for (const Case& c : cases) {
        Timestamp t(c.from, false);
        c.unit == Case::kMonths ? t.AddMonths(c.amount) : t.AddYears(c.amount);
        // Names the row in a failure of any check below, since the expected values alone would not
        // tell which case ran.
        SCOPED_TRACE(strftime_text(c.from, "%F %T") +
                     (c.unit == Case::kMonths ? " months " : " years ") + std::to_string(c.amount));
        if (c.expected == -1) {
            EXPECT_FALSE(t.IsValid());
        } else {
            EXPECT_TRUE(t.IsValid());
            EXPECT_EQ(t.GetTime(), c.expected) << strftime_text(t.GetTime(), "%F %T");
        }
    }
    // Moving a time that is not valid does nothing.
    Timestamp none;
    none.AddMonths(1);
    none.AddYears(1);
    none.AddDays(1);
    none.AddSeconds(1);
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.GetTime(), 0);
}

TEST_F(TimestampTest, AddDaysMovesWholeDaysInSixtyFourBits) {
    // A day is 86400 seconds, so across the change to summer time the local
    // clock moves on by an hour.
    Timestamp t(at(2024, 3, 30, 12), false);
    t.AddDays(1);
    // The clocks jump from 02:00 to 03:00 on 31 March 2024, so 86400 seconds after noon on the
    // 30th it is 13:00.
    EXPECT_EQ(t.GetTime(), at(2024, 3, 31, 13));

    // Beyond the 24855 days a 32-bit product could hold.
    const time_t start = at(2000, 1, 1);
    // 24856 * 86400 is 2147558400, just above the 32-bit limit of 2147483647, while 24855 days
    // still fit. The negative count goes back to 1972 and so stays after 1970.
    for (int days : {24856, 40000, -10000, 1000000}) {
        Timestamp d(start, false);
        d.AddDays(days);
        EXPECT_EQ(d.GetTime(), start + static_cast<int64_t>(days) * 86400) << days;
    }
    // Going back one second from midnight lands on the day before, yet the stamp keeps its
    // date-only mark.
    Timestamp s(start, true);
    s.AddSeconds(-1);
    EXPECT_EQ(s.GetTime(), start - 1);
    EXPECT_TRUE(s.IsDateOnly());
}

// When one side is date-only, only the local calendar dates are compared, whichever side it is on.
// That is why midnight and 23:59 of one day are equal here and neither is less. Two full stamps
// are compared to the second.
TEST_F(TimestampTest, Comparisons) {
    const Timestamp day(at(2024, 3, 5, 0), true);
    const Timestamp late(at(2024, 3, 5, 23, 59), false);
    const Timestamp next(at(2024, 3, 6, 0, 0, 1), false);
    EXPECT_TRUE(day == late);
    EXPECT_TRUE(late == day);
    EXPECT_TRUE(day <= late && day >= late);
    EXPECT_FALSE(day < late);
    EXPECT_TRUE(day < next);
    EXPECT_TRUE(next > day);

    const Timestamp a(at(2024, 3, 5, 10), false);
    const Timestamp b(at(2024, 3, 5, 10, 0, 1), false);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a < b && a <= b && b > a && b >= a);
    EXPECT_FALSE(a > b || a >= b || b < a || b <= a);

    // The local date decides: 23:30 in Berlin is already the next day in UTC
    // terms of some zones but not here.
    const Timestamp evening(at(2024, 7, 1, 23, 30), false);
    // Compared by UTC dates both checks would fail: 23:30 in Berlin is 21:30 UTC on 1 July, and
    // 00:10 on 2 July is 22:10 UTC, also on 1 July. The 00:10 of the date-only stamps must have no
    // effect.
    EXPECT_TRUE(evening < Timestamp(at(2024, 7, 2, 0, 10), true));
    EXPECT_TRUE(evening == Timestamp(at(2024, 7, 1, 0, 10), true));

    // Copies carry all three fields.
    Timestamp copy;
    copy = day;
    EXPECT_TRUE(copy.IsValid() && copy.IsDateOnly());
    EXPECT_EQ(copy.GetTime(), day.GetTime());
}

// A stamp that is not valid gives an empty text, but NULL in SQL. The date-only mark drops the
// clock time from ToText even when the stored time has one.
TEST_F(TimestampTest, TextsMatchStrftime) {
    EXPECT_EQ(Timestamp().ToText(), "");
    EXPECT_EQ(Timestamp().ToSqlText(), "NULL");
    EXPECT_EQ(Timestamp(at(2024, 3, 5, 14, 7, 9), true).ToText(), "2024.03.05");
    EXPECT_EQ(Timestamp(at(2024, 3, 5, 14, 7, 9), false).ToText(), "2024.03.05 14:07:09");
    EXPECT_EQ(Timestamp(1700000000, false).ToSqlText(), "1700000000");
    // 2147483648 is 2^31, one more than a signed 32-bit number holds, so it turns into the lowest
    // such number.
    EXPECT_EQ(Timestamp(2147483648LL, false).ToSqlText(), "-2147483648");  // wraps after 2038
    EXPECT_EQ(Timestamp(-1, false).ToSqlText(), "-1");

    std::mt19937_64 random(7);
    std::uniform_int_distribution<int64_t> times(0, 4102444800);  // 1970 to 2100
    for (int i = 0; i < 2000; ++i) {
        const time_t t = times(random);
        std::string text;
        format_date_time(t, text);
        ASSERT_EQ(text, strftime_text(t, "%Y.%m.%d %H:%M:%S")) << t;
        // The same string is used again on purpose: it still holds the longer date and time, so
        // the function must replace the text and not append to it.
        format_date(t, text);
        ASSERT_EQ(text, strftime_text(t, "%Y.%m.%d")) << t;
    }

    std::string duration;
    // 3723 is 3600 + 2 * 60 + 3. Hours are not padded and do not turn into days, so 360000 seconds
    // read as 100 hours.
    format_duration(3723, duration);
    EXPECT_EQ(duration, "1:02:03");
    format_duration(0, duration);
    EXPECT_EQ(duration, "0:00:00");
    format_duration(360000, duration);
    EXPECT_EQ(duration, "100:00:00");
}

TEST_F(TimestampTest, DatesInAndOut) {
    Timestamp t;
    EXPECT_TRUE(t.SetDate(2024, 3, 5));
    EXPECT_TRUE(t.IsValid() && t.IsDateOnly());
    EXPECT_EQ(t.GetTime(), at(2024, 3, 5));
    int y, m, d;
    // The return value is the day of the month, the same number that goes into d, and not a
    // weekday: 5 March 2024 was a Tuesday.
    EXPECT_EQ(t.GetDate(y, m, d), 5);
    EXPECT_EQ(y * 10000 + m * 100 + d, 20240305);

    // The clocks go back early on this day, so 14:30 is winter time although the day began in
    // summer time. Adding the clock time to midnight as seconds would be an hour off. The call
    // also has to clear the date-only mark left by SetDate.
    EXPECT_TRUE(t.SetDateTime(2024, 10, 27, 14, 30, 15));
    EXPECT_FALSE(t.IsDateOnly());
    EXPECT_EQ(t.GetTime(), at(2024, 10, 27, 14, 30, 15));

    struct Bad {
        int y, mo, d, h, mi, s;
    };
    // Values out of range are refused, not carried over as mktime would do: 29 February 2023 does
    // not become 1 March, nor hour 24 the next day.
    const Bad bad[] = {{2023, 2, 29, 0, 0, 0}, {2024, 13, 1, 0, 0, 0}, {2024, 0, 1, 0, 0, 0},
                       {2024, 4, 31, 0, 0, 0}, {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, 60, 0},
                       {2024, 1, 1, 0, 0, -1}, {1969, 12, 31, 0, 0, 0}};
    for (const Bad& b : bad) {
        // Starts out valid, so the check below proves that a refused date takes the validity away
        // and does not leave the old time in place.
        Timestamp s(1000, false);
        EXPECT_FALSE(s.SetDateTime(b.y, b.mo, b.d, b.h, b.mi, b.s))
            << b.y << "-" << b.mo << "-" << b.d;
        EXPECT_FALSE(s.IsValid());
    }
    Timestamp invalid;
    EXPECT_EQ(invalid.GetDate(y, m, d), -1);
    EXPECT_EQ(y, -1);
    // Time 0 has no date to give either, even when it was passed in explicitly.
    EXPECT_EQ(Timestamp(0, false).GetDate(y, m, d), -1);

    // Century years are leap years only when 400 divides them, which separates 2000 and 2400 from
    // 1900 and 2100.
    const std::pair<int, bool> years[] = {{2000, true},  {2024, true},  {1900, false},
                                          {2023, false}, {2100, false}, {2400, true}};
    for (auto [year, leap] : years) {
        EXPECT_EQ(is_leap_year(year), leap) << year;
    }
}

TEST_F(TimestampTest, ParseDateTime) {
    struct Case {
        const char* text;
        bool ok;
        time_t expected;
        bool date_only;
    };
    const Case cases[] = {
        {"2024.03.05", true, at(2024, 3, 5), true},
        {"2024.03.05 14:07:09", true, at(2024, 3, 5, 14, 7, 9), false},
        {"2024.03.05T14:07:09", true, at(2024, 3, 5, 14, 7, 9), false},
        {"2024.07.01 00:00:00 trailing", true, at(2024, 7, 1), false},
        {"2024.03.05 14:07", true, at(2024, 3, 5), true},  // too short for a time part
        {"2024.03.32", false, 0, false},
        {"2024.13.01", false, 0, false},
        {"2024.00.01", false, 0, false},
        {"2024.03.05 24:00:00", false, 0, false},
        {"2024.03.05 23:60:00", false, 0, false},
        {"2024.03.05 -1:00:00", false, 0, false},
        {"2024.3.5", false, 0, false},
        {"2024-03-05", false, 0, false},
        {"1969.12.31", false, 0, false},
        {"", false, 0, false},
    };
    for (const Case& c : cases) {
        // Both outputs start with values that differ from the expected ones, so a result that was
        // not written shows up. On failure the time must be set to 0.
        time_t t = 12345;
        bool date_only = !c.date_only;
        EXPECT_EQ(parse_date_time(c.text, t, date_only), c.ok) << c.text;
        EXPECT_EQ(t, c.expected) << c.text;
        if (c.ok) {
            EXPECT_EQ(date_only, c.date_only) << c.text;
        }
    }
    time_t t = 1;
    bool date_only = false;
    EXPECT_FALSE(parse_date_time(nullptr, t, date_only));
    EXPECT_EQ(t, 0);

    const time_t before = time(nullptr);
    ASSERT_TRUE(parse_date_time("tomorrow", t, date_only));
    EXPECT_TRUE(date_only);
    // The words count from the current moment and not from midnight. The clock may tick during the
    // call, so the result is held between bounds taken before and after it.
    EXPECT_GE(t, before + 86400);
    EXPECT_LE(t, time(nullptr) + 86400);
    ASSERT_TRUE(parse_date_time("yesterday", t, date_only));
    EXPECT_LE(t, time(nullptr) - 86400);
    ASSERT_TRUE(parse_date_time("today", t, date_only));
    EXPECT_GE(t, before);
}

// The two parsers are compared with each other and not with the original time, because some
// formats lose part of it: "%D %R" drops the seconds and the century, and "%I" without "%p" drops
// the half of the day. "%Y%m%d%H%M%S" has no separators, so each number must stop at its own
// width.
TEST_F(TimestampTest, ParseTimeFormatAgreesWithStrptime) {
    // Texts written by strftime in the C locale, read back by both parsers.
    const char* formats[] = {"%Y-%m-%d %H:%M:%S",  "%d %B %Y",    "%a %b %d %T %Y", "%D %R",
                             "%A, %e %h %y %I:%M", "%Y%m%d%H%M%S"};
    std::mt19937_64 random(11);
    std::uniform_int_distribution<int64_t> times(0, 4102444800);
    for (const char* format : formats) {
        for (int i = 0; i < 300; ++i) {
            const std::string text = strftime_text(times(random), format);
            // Zeroed so that fields a format does not mention compare as equal.
            struct tm mine = {}, theirs = {};
            const char* end = parse_time_format(text.c_str(), format, mine);
            const char* their_end = strptime(text.c_str(), format, &theirs);
            // Has to stop the test here, since the offset below is computed from this pointer.
            ASSERT_NE(end, nullptr) << format << ": " << text;
            ASSERT_NE(their_end, nullptr);
            EXPECT_EQ(end - text.c_str(), their_end - text.c_str()) << text;
            EXPECT_EQ(mine.tm_year, theirs.tm_year) << format << ": " << text;
            EXPECT_EQ(mine.tm_mon, theirs.tm_mon) << text;
            EXPECT_EQ(mine.tm_mday, theirs.tm_mday) << text;
            EXPECT_EQ(mine.tm_hour, theirs.tm_hour) << text;
            EXPECT_EQ(mine.tm_min, theirs.tm_min) << text;
            EXPECT_EQ(mine.tm_sec, theirs.tm_sec) << text;
            // The weekday is compared only when the text names it, because strptime may also
            // derive it from the date. Searching for the bare letter works since in these formats
            // 'a' and 'A' occur only as "%a" and "%A".
            if (strchr(format, 'a') || strchr(format, 'A')) {
                EXPECT_EQ(mine.tm_wday, theirs.tm_wday) << text;
            }
        }
    }
}

TEST_F(TimestampTest, ParseTimeFormatEdges) {
    struct Case {
        const char* text;
        const char* format;
        int rest;  // characters left after the parse; -1: fails
        int year;  // expected tm_year + 1900 when the format has a year
    };
    // Two-digit years split at 69: "69" is 1969 and "68" is 2068. "%C" and "%y" combine in either
    // order. A blank in the format matches any number of blanks, also none, so "1407" fits "%H
    // %M". Names match in their short form too: "Fridax" is read as "Fri" with "dax" left over.
    // "%S" goes up to 61, and "%p" and "%r" fail.
    const Case cases[] = {
        {"69", "%y", 0, 1969},       {"68", "%y", 0, 2068},
        {"19", "%C", 0, 1900},       {"2024", "%C%y", 0, 2024},
        {"24 20", "%y %C", 0, 2024}, {"14rest", "%H", 4, 0},
        {"14    07", "%H %M", 0, 0}, {"1407", "%H %M", 0, 0},
        {"1 2", "%H%n%M", 0, 0},     {"100%", "%Y%%", 0, 100},
        {"12", "%Ey", 0, 2012},      {"24", "%H", -1, 0},
        {"367", "%j", -1, 0},        {"61", "%S", 0, 0},
        {"62", "%S", -1, 0},         {"01:02:03 AM", "%r", -1, 0},
        {"AM", "%p", -1, 0},         {"x", "%", -1, 0},
        {"Fridax", "%a", 3, 0},      {"Juni", "%b", 1, 0},
        {"13", "%m", -1, 0},         {"6", "%w", 0, 0},
        {"a", "b", -1, 0},           {"7", "%w", -1, 0},
        {"", "%d", -1, 0},
    };
    for (const Case& c : cases) {
        struct tm tm = {};
        const char* end = parse_time_format(c.text, c.format, tm);
        if (c.rest < 0) {
            EXPECT_EQ(end, nullptr) << c.format << " on " << c.text;
            // A failed parse gives null, which must not reach strlen below.
            continue;
        }
        ASSERT_NE(end, nullptr) << c.format << " on " << c.text;
        EXPECT_EQ(strlen(end), static_cast<size_t>(c.rest)) << c.format << " on " << c.text;
        // 0 marks a row whose year is not checked.
        if (c.year != 0) {
            EXPECT_EQ(tm.tm_year + 1900, c.year) << c.format << " on " << c.text;
        }
    }
    // This one struct serves the parses below and is not cleared in between, so each check looks
    // only at fields its own format sets.
    struct tm tm = {};
    ASSERT_NE(parse_time_format("12 PM", "%I PM", tm), nullptr);
    EXPECT_EQ(tm.tm_hour, 0);  // 12 becomes 0: no %p to move it
    ASSERT_NE(parse_time_format("september 5", "%B %d", tm), nullptr);
    // Months count from 0, so September is 8; the full name matches in lower case as well.
    EXPECT_EQ(tm.tm_mon, 8);
    ASSERT_NE(parse_time_format("366 53", "%j %U", tm), nullptr);
    // The day of the year is stored from 0, so the text's 366 becomes 365.
    EXPECT_EQ(tm.tm_yday, 365);
    ASSERT_NE(parse_time_format("03/05/24 17:45:30", "%c", tm), nullptr);  // "%x %X"
    // The month comes first, so this is 5 March 2024: year 124 since 1900, month 2 counted from 0
    // and day 5 pack into 1240205.
    EXPECT_EQ(tm.tm_year * 10000 + tm.tm_mon * 100 + tm.tm_mday, 1240205);
    EXPECT_EQ(tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec, 174530);
}

}  // namespace
