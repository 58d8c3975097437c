/*
 * Reads RFC 3339 text into an Instant and writes Time values back as text. parse_instant() walks
 * the text with a Cursor and checks the full syntax before any range. It then validates the
 * calendar date and the time of day, applies the offset, and keeps the result within the years
 * 0000 to 9999. parse() also requires the instant to fit Time. Formatting splits a Time into
 * floored seconds and nanoseconds before turning the seconds into a civil date.
 */
#include "platform/rfc3339.hpp"

#include <fmt/format.h>

#include <limits>

namespace tolvik::rfc3339 {

namespace chr = std::chrono;

namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;

// The ends of Time, split the way Instant splits an instant.
constexpr std::int64_t MAX_SECONDS = std::numeric_limits<std::int64_t>::max() / NANOS_PER_SECOND;
// From INT64_MAX, MAX_SECONDS is 9223372036 and MAX_SUBSECOND is 854775807. From INT64_MIN,
// truncating division gives -9223372036 remainder -854775808; flooring that gives MIN_SECONDS
// -9223372037 and MIN_SUBSECOND 145224192.
constexpr std::int64_t MAX_SUBSECOND = std::numeric_limits<std::int64_t>::max() % NANOS_PER_SECOND;
constexpr std::int64_t MIN_SECONDS = std::numeric_limits<std::int64_t>::min() / NANOS_PER_SECOND - 1;
constexpr std::int64_t MIN_SUBSECOND = NANOS_PER_SECOND + std::numeric_limits<std::int64_t>::min() % NANOS_PER_SECOND;

// The first and last seconds a four-digit year can write: 0000-01-01T00:00:00 and
// 9999-12-31T23:59:59.
constexpr chr::sys_seconds FIRST_WRITABLE = chr::sys_days{chr::year{0} / chr::January / 1};
constexpr chr::sys_seconds LAST_WRITABLE = chr::sys_days{chr::year{9999} / chr::December / 31} + chr::seconds{86399};

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    std::size_t offset() const { return at_; }
    bool done() const { return at_ == text_.size(); }

    std::optional<int> digits(std::size_t count) {
        // digits() and one_of() leave at_ unchanged on failure, so an error offset points at the
        // start of the field that failed.
        if (text_.size() - at_ < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text_[at_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        at_ += count;
        return value;
    }

    std::optional<char> one_of(std::string_view choices) {
        if (done() || choices.find(text_[at_]) == std::string_view::npos) return std::nullopt;
        return text_[at_++];
    }

    // Every digit counts towards the length, only the first nine towards the value.
    std::optional<std::int64_t> fraction() {
        std::int64_t nanos = 0;
        int kept = 0;
        std::size_t start = at_;
        while (!done() && text_[at_] >= '0' && text_[at_] <= '9') {
            if (kept < 9) {
                nanos = nanos * 10 + (text_[at_] - '0');
                ++kept;
            }
            ++at_;
        }
        if (at_ == start) return std::nullopt;
        // Scales the kept digits to nanoseconds: ".5" gives 5, then 500000000; ".1234567891" keeps
        // 123456789, and its tenth digit is read but ignored.
        for (; kept < 9; ++kept) nanos *= 10;
        return nanos;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

std::string expected(std::string_view what, const Cursor& cursor) {
    return fmt::format("invalid RFC 3339 date-time: expected {} at offset {}", what, cursor.offset());
}

std::string out_of_range(std::string_view what) { return fmt::format("invalid RFC 3339 date-time: {} out of range", what); }

}  // namespace

std::optional<Time> Instant::time() const {
    const std::int64_t s = seconds.time_since_epoch().count();
    const std::int64_t ns = subsecond.count();
    if (s > MAX_SECONDS || (s == MAX_SECONDS && ns > MAX_SUBSECOND)) return std::nullopt;
    // At the lower end, s = -9223372037 and ns = 145224192 give (s + 1) * 10^9 =
    // -9223372036000000000, plus ns - 10^9 = -854775808, which is exactly INT64_MIN.
    if (s < MIN_SECONDS || (s == MIN_SECONDS && ns < MIN_SUBSECOND)) return std::nullopt;
    // Near the lower end s * 10^9 alone would not fit; the sum does.
    if (s < 0) return Time{chr::nanoseconds{(s + 1) * NANOS_PER_SECOND + (ns - NANOS_PER_SECOND)}};
    return Time{chr::nanoseconds{s * NANOS_PER_SECOND + ns}};
}

std::int64_t Instant::microseconds_since_epoch() const {
    // With subsecond in its 0 to 999'999'999 range the division floors, and for years 0000 to 9999
    // the product stays near 2.5 * 10^17, well inside 64 bits.
    return seconds.time_since_epoch().count() * MICROS_PER_SECOND + subsecond.count() / 1000;
}

std::optional<Instant> Instant::from_microseconds(std::int64_t microseconds) {
    // Floor division: -1 gives s = -1 and us = 999999, so subsecond becomes 999999000 ns and
    // microseconds_since_epoch() returns -1 again.
    std::int64_t s = microseconds / MICROS_PER_SECOND;
    std::int64_t us = microseconds % MICROS_PER_SECOND;
    if (us < 0) {
        s -= 1;
        us += MICROS_PER_SECOND;
    }
    Instant instant{chr::sys_seconds{chr::seconds{s}}, chr::nanoseconds{us * 1000}};
    if (instant.seconds < FIRST_WRITABLE || instant.seconds > LAST_WRITABLE) return std::nullopt;
    return instant;
}

Result<Instant> parse_instant(std::string_view text) {
    Cursor in(text);
    auto year = in.digits(4);
    if (!year) return fail(expected("a four-digit year", in));
    if (!in.one_of("-")) return fail(expected("\"-\"", in));
    auto month = in.digits(2);
    if (!month) return fail(expected("a two-digit month", in));
    if (!in.one_of("-")) return fail(expected("\"-\"", in));
    auto day = in.digits(2);
    if (!day) return fail(expected("a two-digit day", in));
    if (!in.one_of("Tt ")) return fail(expected("\"T\"", in));
    auto hour = in.digits(2);
    if (!hour) return fail(expected("a two-digit hour", in));
    if (!in.one_of(":")) return fail(expected("\":\"", in));
    auto minute = in.digits(2);
    if (!minute) return fail(expected("a two-digit minute", in));
    if (!in.one_of(":")) return fail(expected("\":\"", in));
    auto second = in.digits(2);
    if (!second) return fail(expected("a two-digit second", in));

    std::int64_t nanos = 0;
    if (in.one_of(".")) {
        auto fraction = in.fraction();
        if (!fraction) return fail(expected("a digit of the fraction", in));
        nanos = *fraction;
    }

    int offset_minutes = 0;
    auto zone = in.one_of("Zz+-");
    if (!zone) return fail(expected("\"Z\" or a numeric offset", in));
    if (*zone == '+' || *zone == '-') {
        auto offset_hour = in.digits(2);
        if (!offset_hour) return fail(expected("a two-digit offset hour", in));
        if (!in.one_of(":")) return fail(expected("\":\"", in));
        auto offset_minute = in.digits(2);
        if (!offset_minute) return fail(expected("a two-digit offset minute", in));
        // Checked here rather than with the date, so "+24:00" fails as an offset out of range.
        if (*offset_hour > 23 || *offset_minute > 59) return fail(out_of_range("offset"));
        // Minutes east of UTC, carrying the zone's sign: "-05:30" gives -330, which the
        // subtraction below turns into adding 330 minutes.
        offset_minutes = (*offset_hour * 60 + *offset_minute) * (*zone == '-' ? -1 : 1);
    }
    if (!in.done()) return fail(expected("the end of the text", in));

    // Ranges are checked only after the whole text has parsed, so a syntax error further on is
    // reported before a bad month. Month 13 or February 30 fail date.ok().
    const chr::year_month_day date{chr::year{*year}, chr::month(*month), chr::day(*day)};
    if (!date.ok()) return fail(out_of_range("date"));
    // A leap second (60) reads as the first second after the minute, as a count of
    // seconds since the epoch has no place for it.
    if (*hour > 23 || *minute > 59 || *second > 60) return fail(out_of_range("time of day"));

    const chr::sys_seconds local = chr::sys_days{date} + chr::hours{*hour} + chr::minutes{*minute} + chr::seconds{*second};
    // An offset can move a text of the first or the last day past the years an instant is
    // written and stored for; such an instant could not be read back.
    const chr::sys_seconds utc = local - chr::minutes{offset_minutes};
    // "0000-01-01T00:30:00+01:00" is 23:30 on the last day of year -1 in UTC, which is before
    // FIRST_WRITABLE, so it fails.
    if (utc < FIRST_WRITABLE || utc > LAST_WRITABLE) return fail(out_of_range("date-time in UTC"));
    return Instant{utc, chr::nanoseconds{nanos}};
}

Result<Time> parse(std::string_view text) {
    auto instant = parse_instant(text);
    if (!instant) return fail(std::move(instant).error());
    auto time = instant->time();
    // Instants outside roughly 1677 to 2262 parse, but fail here with an error text of their own.
    if (!time) return fail("RFC 3339 date-time out of range: nanoseconds since the epoch do not fit 64 bits");
    return *time;
}

namespace {

// Whole seconds and the nanoseconds after them, split on the counts themselves: near the
// lower end of Time, chrono's floor to seconds or days would have to convert a value below
// the smallest count back to nanoseconds.
struct Split {
    chr::sys_seconds seconds;
    std::int64_t nanos;
};

// Floors toward the past: -1 ns first gives s = 0 and ns = -1, then s = -1 and ns = 999999999, so
// the text shows 1969-12-31T23:59:59.
Split split(Time time) {
    std::int64_t s = time.time_since_epoch().count() / NANOS_PER_SECOND;
    std::int64_t ns = time.time_since_epoch().count() % NANOS_PER_SECOND;
    if (ns < 0) {
        s -= 1;
        ns += NANOS_PER_SECOND;
    }
    return {chr::sys_seconds{chr::seconds{s}}, ns};
}

std::string date_and_time(chr::sys_seconds time) {
    // Flooring to days keeps the time of day non-negative before 1970; hh_mm_ss then splits it
    // into hours, minutes and seconds.
    const auto days = chr::floor<chr::days>(time);
    const chr::year_month_day date{days};
    const chr::hh_mm_ss clock{time - days};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

}  // namespace

std::string format(Time time, Digits digits) {
    const auto [seconds, nanos] = split(time);
    if (digits == Digits::AsNeeded) {
        // Picks the fewest digits that lose nothing: 500000000 ns divides by 10^6 and gives
        // ".500", while 2000 ns divides only by 10^3 and gives ".000002".
        digits = nanos == 0                 ? Digits::Zero
                 : nanos % 1'000'000 == 0   ? Digits::Three
                 : nanos % 1'000 == 0       ? Digits::Six
                                            : Digits::Nine;
    }
    std::string fraction;
    switch (digits) {
        case Digits::Zero:
        // AsNeeded never reaches this switch, having been resolved above; it is listed so the
        // switch names every enumerator.
        case Digits::AsNeeded:
            break;
        case Digits::Three:
            fraction = fmt::format(".{:03}", nanos / 1'000'000);
            break;
        case Digits::Six:
            fraction = fmt::format(".{:06}", nanos / 1'000);
            break;
        case Digits::Nine:
            fraction = fmt::format(".{:09}", nanos);
            break;
    }
    return date_and_time(seconds) + fraction + "+00:00";
}

// The fraction is dropped by flooring, so before 1970 too the second shown is the one the instant
// falls in.
std::string format_seconds_z(Time time) { return date_and_time(split(time).seconds) + "Z"; }

}  // namespace tolvik::rfc3339
