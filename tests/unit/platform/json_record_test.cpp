/*
 * Tests the record reader and writer. A Record<T> specialization gives a struct a name and a tuple
 * of required or optional fields bound to its members. json::read<T> then accepts either an object
 * keyed by field name or an array with one element per field in declaration order. Results carry
 * exact error texts, which the tests compare whole, covering strict JSON syntax, type and range
 * checks, nesting, duplicate keys, the depth limit, and writing in sorted or declaration order.
 */
#include "platform/json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

// Three fields, so its array form must have exactly three elements.
struct Program {
    std::string id;
    std::string name;
    // Optional in its Record, so an absent "hardRealtime" leaves false.
    bool hard_realtime = false;
    bool operator==(const Program&) const = default;
};

// One required field, so its array form is a single element.
struct Position {
    std::string timestamp;
};

struct Positions {
    // A map whose values are records, each read by the same object-or-array rules.
    std::map<std::string, Position> last_position;
    bool refresh_tailing = false;
};

// One field of each kind the reader knows, all optional so each case can test one alone.
struct Kinds {
    std::string text;
    bool flag = false;
    // Being 16-bit unsigned, any value outside 0 to 65535 is refused as an invalid value.
    std::uint16_t port = 0;
    std::int64_t offset = 0;
    // Declared required, yet as a std::optional it may be absent, and null reads as empty.
    std::optional<std::string> maybe;
    std::vector<std::int64_t> list;
    std::map<std::string, bool> flags;
    std::optional<Program> program;
    // Holds any JSON unchecked, keeping repeated members and their order.
    tolvik::json::Value raw;
};

struct Listing {
    std::vector<Program> programs;
    // Kept raw, so it can be read as a record later.
    tolvik::json::Value data;
};

}  // namespace

template <>
struct tolvik::json::Record<Program> {
    // The name appears in errors such as "expected struct Program".
    static constexpr std::string_view name = "Program";
    // Tuple order sets the array form and the output of write_ordered. A missing required field
    // gives "missing field `name`".
    static constexpr auto fields = std::make_tuple(tolvik::json::required("id", &Program::id),
                                                   tolvik::json::required("name", &Program::name),
                                                   tolvik::json::optional("hardRealtime", &Program::hard_realtime));
};

template <>
struct tolvik::json::Record<Position> {
    static constexpr std::string_view name = "Position";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("timestamp", &Position::timestamp));
};

template <>
struct tolvik::json::Record<Positions> {
    static constexpr std::string_view name = "Positions";
    static constexpr auto fields =
        std::make_tuple(tolvik::json::required("last_position", &Positions::last_position),
                        tolvik::json::required("refresh_tailing", &Positions::refresh_tailing));
};

template <>
struct tolvik::json::Record<Kinds> {
    static constexpr std::string_view name = "Kinds";
    static constexpr auto fields = std::make_tuple(
        tolvik::json::optional("text", &Kinds::text), tolvik::json::optional("flag", &Kinds::flag),
        tolvik::json::optional("port", &Kinds::port), tolvik::json::optional("offset", &Kinds::offset),
        tolvik::json::required("maybe", &Kinds::maybe), tolvik::json::optional("list", &Kinds::list),
        tolvik::json::optional("flags", &Kinds::flags), tolvik::json::optional("program", &Kinds::program),
        tolvik::json::optional("raw", &Kinds::raw));
};

template <>
struct tolvik::json::Record<Listing> {
    static constexpr std::string_view name = "Listing";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("programs", &Listing::programs),
                                                   tolvik::json::required("data", &Listing::data));
};

namespace {

namespace json = tolvik::json;

struct ProgramCase {
    const char* text;
    // Compared with the whole error text through EXPECT_EQ.
    std::variant<Program, std::string> expected;  // the record, or the start of the error text
};

TEST(JsonRecord, ReadsARecordFromObjectsAndArraysAndRejectsWhatBreaksTheRules) {
    // Key order does not matter, and unknown keys are skipped even when repeated. Whitespace
    // around the value is allowed and escapes decode to UTF-8. Length errors count the elements, a
    // repeated known key is refused, and no string or number is turned into a boolean.
    const ProgramCase cases[] = {
        {R"({"id":"p1","name":"Pump","hardRealtime":true})", Program{"p1", "Pump", true}},
        {R"({"name":"Pump","id":"p1"})", Program{"p1", "Pump", false}},
        {R"({"id":"p1","name":"Pump","extra":{"deep":[1,2]},"extra":null})", Program{"p1", "Pump", false}},
        {" \t\r\n[\"p1\",\"Pump\",false] \n", Program{"p1", "Pump", false}},
        {R"({"id":"ü€😀","name":"\u00fc\n\"q\""})", Program{"ü€😀", "ü\n\"q\"", false}},
        {R"(["p1","Pump"])", "invalid length 2, expected struct Program with 3 elements"},
        {R"(["p1","Pump",false,1])", "invalid length 4, expected struct Program with 3 elements"},
        {R"({"id":"p1","name":"Pump","id":"p2"})", "duplicate field `id`"},
        {R"({"id":"p1"})", "missing field `name`"},
        {R"({"id":5,"name":"Pump"})", "invalid type: integer `5`, expected a string"},
        {R"({"id":null,"name":"Pump"})", "invalid type: null, expected a string"},
        {R"({"id":"p1","name":"Pump","hardRealtime":"true"})",
         R"(invalid type: string "true", expected a boolean)"},
        {R"({"id":"p1","name":"Pump","hardRealtime":1})", "invalid type: integer `1`, expected a boolean"},
        {"5", "invalid type: integer `5`, expected struct Program"},
        {"null", "invalid type: null, expected struct Program"},
        {R"("p1")", R"(invalid type: string "p1", expected struct Program)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // read returns a result that holds either the value or an error text.
        auto result = json::read<Program>(c.text);
        if (const auto* program = std::get_if<Program>(&c.expected)) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(*result, *program);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), std::get<std::string>(c.expected));
        }
    }
}

TEST(JsonRecord, RejectsTextThatIsNotExactlyOneValidJsonValue) {
    // Each case breaks strict JSON: no value, trailing text, a second value, a trailing comma,
    // single quotes, a comment, bad UTF-8 (0xFF, an overlong form, an encoded surrogate), a lone
    // surrogate escape, a raw control byte, and a byte-order mark.
    const std::string cases[] = {
        "",
        "   ",
        R"({"id":"p1","name":"Pump"} x)",
        R"({"id":"p1","name":"Pump"}{})",
        R"({"id":"p1","name":"Pump",})",
        R"({'id':"p1"})",
        R"({"id":"p1","name":"Pump"} // note)",
        "{\"id\":\"p\xff\",\"name\":\"Pump\"}",
        "{\"id\":\"p\xc0\x80\",\"name\":\"Pump\"}",      // overlong encoding of NUL
        "{\"id\":\"p\xed\xa0\x80\",\"name\":\"Pump\"}",  // a surrogate written as UTF-8
        R"({"id":"p\ud800","name":"Pump"})",            // a lone surrogate escape
        "{\"id\":\"p\x01\",\"name\":\"Pump\"}",          // an unescaped control character
        "\xef\xbb\xbf{\"id\":\"p1\",\"name\":\"Pump\"}",  // a byte-order mark
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        auto result = json::read<Program>(text);
        ASSERT_FALSE(result.ok());
        EXPECT_FALSE(result.error().empty());
        // Error texts get logged and sent on: they never carry the input's stray bytes.
        EXPECT_EQ(result.error().find('\xff'), std::string::npos);
    }
    auto trailing = json::read<Program>(R"({"id":"p1","name":"Pump"} x)");
    // Columns count from 1, and the object fills columns 1 to 25. That puts the space at 26 and
    // the stray 'x' at 27.
    EXPECT_NE(trailing.error().find("line 1, column 27"), std::string::npos) << trailing.error();
}

TEST(JsonRecord, HoldsEveryFieldKindToItsJsonType) {
    // A wrong JSON kind is an "invalid type". A right kind out of range is an "invalid value".
    // Floating point is refused for integers even when whole, and 1e3 prints as `1000`.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"maybe":null,"text":5})", "invalid type: integer `5`, expected a string"},
        {R"({"maybe":null,"text":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"maybe":null,"flag":null})", "invalid type: null, expected a boolean"},
        {R"({"maybe":null,"flag":0})", "invalid type: integer `0`, expected a boolean"},
        {R"({"maybe":null,"port":1.0})", "invalid type: floating point `1`, expected an integer"},
        {R"({"maybe":null,"port":1e3})", "invalid type: floating point `1000`, expected an integer"},
        {R"({"maybe":null,"port":"80"})", R"(invalid type: string "80", expected an integer)"},
        {R"({"maybe":null,"port":65536})", "invalid value: integer `65536`, expected an integer from 0 to 65535"},
        {R"({"maybe":null,"port":-1})", "invalid value: integer `-1`, expected an integer from 0 to 65535"},
        {R"({"maybe":null,"offset":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected an integer from -9223372036854775808 to "
         "9223372036854775807"},
        {R"({"maybe":5})", "invalid type: integer `5`, expected a string"},
        {R"({"maybe":null,"list":{}})", "invalid type: map, expected a sequence"},
        {R"({"maybe":null,"list":[1,"2"]})", R"(invalid type: string "2", expected an integer)"},
        {R"({"maybe":null,"flags":[]})", "invalid type: sequence, expected a map"},
        {R"({"maybe":null,"flags":{"a":true,"b":"no"}})", R"(invalid type: string "no", expected a boolean)"},
        {R"({"maybe":null,"program":{"id":"p1"}})", "missing field `name`"},
        {R"({"maybe":null,"program":[]})", "invalid length 0, expected struct Program with 3 elements"},
    };
    // "maybe" is given in each case because it is Kinds' only required field.
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto result = json::read<Kinds>(text);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), error);
    }
}

TEST(JsonRecord, ReadsEveryFieldKindAtTheEdgesOfItsRange) {
    // Checks each edge: an empty string, 65535, INT64_MIN and INT64_MAX. A repeated map key keeps
    // its last value ("a" becomes false), null gives an empty optional, and the raw value keeps
    // both "k" members.
    auto kinds = json::read<Kinds>(R"({"text":"","flag":true,"port":65535,"offset":-9223372036854775808,
        "maybe":"m","list":[-1,0,9223372036854775807],"flags":{"a":true,"a":false,"b":true},
        "program":null,"raw":{"k":[1,2.5,"s",null],"k":true}})");
    ASSERT_TRUE(kinds.ok()) << kinds.error();
    EXPECT_EQ(kinds->text, "");
    EXPECT_TRUE(kinds->flag);
    EXPECT_EQ(kinds->port, 65535);
    EXPECT_EQ(kinds->offset, INT64_MIN);
    EXPECT_EQ(kinds->maybe, "m");
    EXPECT_EQ(kinds->list, (std::vector<std::int64_t>{-1, 0, INT64_MAX}));
    EXPECT_EQ(kinds->flags, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
    EXPECT_FALSE(kinds->program.has_value());
    ASSERT_TRUE(kinds->raw.is_object());
    EXPECT_EQ(kinds->raw.as_object().size(), 2u);  // a raw value keeps both members

    // A required std::optional may be absent; every optional field then keeps its default.
    auto empty = json::read<Kinds>("{}");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_FALSE(empty->maybe.has_value());
    EXPECT_EQ(empty->port, 0);
    EXPECT_TRUE(empty->raw.is_null());
}

TEST(JsonRecord, ReadsNestedRecordsListsAndMapsByTheSameRules) {
    // Each list element may use the object form or the array form on its own.
    auto listing = json::read<Listing>(R"({"programs":[{"id":"a","name":"A"},["b","B",true]],"data":[1]})");
    ASSERT_TRUE(listing.ok()) << listing.error();
    EXPECT_EQ(listing->programs, (std::vector<Program>{{"a", "A", false}, {"b", "B", true}}));

    // Positions in array form, with its map values given once as an object and once as an array.
    auto positions = json::read<Positions>(R"([{"p1":{"timestamp":"17"},"p2":["18"]},true])");
    ASSERT_TRUE(positions.ok()) << positions.error();
    EXPECT_EQ(positions->last_position.at("p1").timestamp, "17");
    EXPECT_EQ(positions->last_position.at("p2").timestamp, "18");
    EXPECT_TRUE(positions->refresh_tailing);

    // One bad element spoils the whole list.
    auto bad = json::read<std::vector<Program>>(R"([{"id":"a","name":"A"},{"id":"b"}])");
    ASSERT_FALSE(bad.ok());
    // The error is the element's own text, with no index of the element.
    EXPECT_EQ(bad.error(), "missing field `name`");

    auto short_entry = json::read<Positions>(R"({"last_position":{"p1":[]},"refresh_tailing":false})");
    ASSERT_FALSE(short_entry.ok());
    // The count is written in the singular for one element.
    EXPECT_EQ(short_entry.error(), "invalid length 0, expected struct Position with 1 element");

    auto numeric = json::read<Positions>(R"({"last_position":{"p1":{"timestamp":17}},"refresh_tailing":false})");
    ASSERT_FALSE(numeric.ok());
    EXPECT_EQ(numeric.error(), "invalid type: integer `17`, expected a string");
}

TEST(JsonRecord, ARecordReadFromPartOfATreeStillRefusesDuplicateKeys) {
    // parse builds a tree, and find returns the member or null. Reading from that subtree still
    // sees the repeated "name", so the tree keeps duplicates.
    auto message = json::parse(R"({"type":"t","data":{"id":"p1","name":"A","name":"B"}})");
    ASSERT_TRUE(message.ok()) << message.error();
    const json::Value* data = message->find("data");
    ASSERT_NE(data, nullptr);
    auto program = json::read<Program>(*data);
    ASSERT_FALSE(program.ok());
    EXPECT_EQ(program.error(), "duplicate field `name`");

    // The same holds for a record kept as a raw value inside another record.
    auto listing = json::read<Listing>(R"({"programs":[],"data":{"id":"p1","name":"A","id":"p1"}})");
    // Reading Listing accepts the duplicate inside its raw data. The refusal comes only when that
    // data is read as a Program.
    ASSERT_TRUE(listing.ok()) << listing.error();
    EXPECT_EQ(json::read<Program>(listing->data).error(), "duplicate field `id`");
}

TEST(JsonRecord, RefusesNestingDeeperThanTheLimit) {
    // Exactly MAX_DEPTH levels of nesting parse.
    std::string deep_enough(json::MAX_DEPTH, '[');
    deep_enough += std::string(json::MAX_DEPTH, ']');
    EXPECT_TRUE(json::parse(deep_enough).ok());

    std::string too_deep(100000, '[');
    too_deep += std::string(100000, ']');
    // Nesting far past the limit comes back as an error.
    auto result = json::parse(too_deep);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "nesting deeper than 128 levels");
}

TEST(JsonRecord, WritesRecordsSortedOrInDeclarationOrder) {
    Program program{"p\"1", "Pump", true};
    // write sorts keys alphabetically, while write_ordered follows the field tuple. Both escape
    // the inner quote.
    EXPECT_EQ(json::write(program).dump(), R"({"hardRealtime":true,"id":"p\"1","name":"Pump"})");
    EXPECT_EQ(json::write_ordered(program).dump(), R"({"id":"p\"1","name":"Pump","hardRealtime":true})");

    Positions positions;
    positions.last_position["b"] = {"2"};
    positions.last_position["a"] = {"-1"};
    EXPECT_EQ(json::write_ordered(positions).dump(),
              R"({"last_position":{"a":{"timestamp":"-1"},"b":{"timestamp":"2"}},"refresh_tailing":false})");

    Kinds kinds;
    // The largest unsigned 64-bit value must survive exactly.
    kinds.raw = *json::parse(R"({"z":[1,-2,2.5,"s",null,{}],"a":18446744073709551615})");
    auto written = json::write_ordered(kinds);
    // Empty optionals are written as null rather than left out.
    EXPECT_TRUE(written["maybe"].is_null());
    EXPECT_TRUE(written["program"].is_null());
    // write_ordered keeps a raw value's member order, while write sorts a raw value's members as
    // well.
    EXPECT_EQ(written["raw"].dump(), R"({"z":[1,-2,2.5,"s",null,{}],"a":18446744073709551615})");
    EXPECT_EQ(json::write(kinds)["raw"].dump(), R"({"a":18446744073709551615,"z":[1,-2,2.5,"s",null,{}]})");

    // What is written reads back as the same record.
    auto again = json::read<Program>(json::write(program).dump());
    // Round trip: what write produces reads back unchanged.
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, program);
}

}  // namespace
