#include "parts/config.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <thread>

using tolvik::parts::config::AgentConfig;
using tolvik::test::TempDir;

namespace {

const char* const MALFORMED = "Error: ZQV-E10007 - The configuration YAML file is malformed or missing.";
const char* const NO_AGENT_ID = "Error: ZQV-E10008 - The configuration YAML file is missing the agent ID key.";
const char* const NO_SECRET = "Error: ZQV-E10009 - The configuration YAML file is missing the Agent secret key.";

std::string exact_line(const char* message) {
    return "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \\[Brenvik Agent\\] ERROR: " + std::string(message) +
           "\n$";
}

// From here on every open() of this process fails with `error`; false when the kernel (or
// an emulator) offers no seccomp filter.
bool fail_opens_with(int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    TempDir dir;
};

TEST_F(ConfigFile, ScalarsReadAsTheirWrittenText) {
    auto file = dir.write("default.yml", "agent_id: 42\nagent_secret: true\nother: [1, 2]\nempty:\nmap: {a: 1}\n");
    AgentConfig config(file);
    EXPECT_EQ(config.get_agent_id(), "42");
    EXPECT_EQ(config.get_agent_secret(), "true");
    EXPECT_EQ(config.get_text("other"), std::nullopt);
    EXPECT_EQ(config.get_text("empty"), std::nullopt);
    EXPECT_EQ(config.get_text("map"), std::nullopt);
}

TEST_F(ConfigFile, UnloadableFilesEndTheProcessWithOneLine) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file at all
    } cases[] = {
        {"missing", nullptr},
        {"not YAML", "agent_id: [unclosed\n"},
        {"two documents", "agent_id: a\n---\nagent_id: b\n"},
        // yaml-cpp's LoadAll never returns on these.
        {"a stray comma", ","},
        {"a block with a stray comma", "- agent_id\n,\n"},
        {"a directory", ""},
    };
    for (const auto& c : cases) {
        auto file = dir / "default.yml";
        std::filesystem::remove_all(file);
        if (std::string_view(c.name) == "a directory") {
            std::filesystem::create_directory(file);
        } else if (c.content) {
            dir.write("default.yml", c.content);
        }
        EXPECT_EXIT(AgentConfig{file}, ::testing::ExitedWithCode(1), exact_line(MALFORMED)) << c.name;
        // Once the agent runs, too.
        EXPECT_EXIT((void)AgentConfig::load(file), ::testing::ExitedWithCode(1), exact_line(MALFORMED)) << c.name;
    }
}

// With no descriptor left, a load once the agent runs fails with its cause and the process
// goes on; the same read at start-up ends it, as a missing file would.
TEST_F(ConfigFile, ReadFailingForAnotherCauseFailsOnlyThatLoadOnceRunning) {
    auto file = dir.write("default.yml", "agent_id: a\nagent_secret: s\n");
    const auto run_out_of_descriptors = [] {
        // Every open fails as it does with the table full, while the sanitizers' runtime can
        // still make the pipe through which it checks memory: with the table truly full, its
        // check of an object's type reports a false "invalid vptr". An emulator without
        // seccomp gets the full table itself.
        if (fail_opens_with(EMFILE)) return;
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest_free);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    };
    EXPECT_EXIT(
        {
            run_out_of_descriptors();
            auto config = AgentConfig::load(file);
            std::fprintf(stderr, "%s\n", config ? "loaded" : config.error().c_str());
            std::_Exit(config ? 2 : 0);
        },
        ::testing::ExitedWithCode(0), "^Could not read the configuration file .*default.yml: Too many open files\n$");
    EXPECT_EXIT(
        {
            run_out_of_descriptors();
            AgentConfig{file};
        },
        ::testing::ExitedWithCode(1), exact_line(MALFORMED));
    // With the descriptors back, the same file loads.
    ASSERT_TRUE(AgentConfig::load(file).ok());
    EXPECT_EQ(AgentConfig::load(file)->get_agent_id(), "a");
}

TEST_F(ConfigFile, MissingOrEmptyKeysEndTheProcessAtFirstRead) {
    struct Case {
        const char* content;
        bool secret;
        const char* message;
    } cases[] = {
        {"agent_secret: s\n", false, NO_AGENT_ID},
        {"agent_id:\nagent_secret: s\n", false, NO_AGENT_ID},
        {"", false, NO_AGENT_ID},                     // an empty file is an empty configuration
        {"- agent_id\n- x\n", false, NO_AGENT_ID},    // so is a top level that is not a mapping
        {"agent_id: a\nagent_secret: [x]\n", true, NO_SECRET},
        {"agent_id: a\n", true, NO_SECRET},
    };
    for (const auto& c : cases) {
        auto file = dir.write("default.yml", c.content);
        AgentConfig config(file);
        if (c.secret) {
            EXPECT_EXIT(config.get_agent_secret(), ::testing::ExitedWithCode(1), exact_line(c.message)) << c.content;
        } else {
            EXPECT_EXIT(config.get_agent_id(), ::testing::ExitedWithCode(1), exact_line(c.message)) << c.content;
        }
    }
}

TEST_F(ConfigFile, DeviceNameRewriteKeepsOtherKeysAndRoundTripsAnyText) {
    for (std::string name : {"plain", "a: b", "it's \"quoted\"", "# not a comment", "42", "null", "~", "", "naïve ✓"}) {
        auto file = dir.write("default.yml", "# a comment\nagent_id: 7\nlist: [1, 2]\nnested: {k: v}\ndevice_name: old\n");
        AgentConfig(file).set_device_name(name);
        AgentConfig reloaded(file);
        EXPECT_EQ(reloaded.get_text("device_name"), name);
        EXPECT_EQ(reloaded.get_agent_id(), "7");
        auto text = tolvik::test::read_file(file);
        EXPECT_EQ(text.find("# a comment"), std::string::npos);
        EXPECT_NE(text.find("nested"), std::string::npos);
        EXPECT_EQ(YAML::Load(text)["list"][1].as<int>(), 2);
    }
}

TEST_F(ConfigFile, DeviceNameRewriteKeepsEveryOtherValueWithItsType) {
    auto file = dir.write("default.yml",
                          "zero: \"0123\"\n"
                          "yes: 'true'\n"
                          "hex: \"0x10\"\n"
                          "none: 'null'\n"
                          "number: 0123\n"
                          "flag: true\n"
                          "empty:\n"
                          "tagged: !!str 12\n"
                          "block: |\n  two\n  lines\n"
                          "'7': key quoted\n"
                          "list: [\"1\", 2, 'no']\n"
                          "nested: {inner: \"1e3\", deep: {x: '~'}}\n");
    AgentConfig(file).set_device_name("board");
    auto text = tolvik::test::read_file(file);
    YAML::Node back = YAML::Load(text);

    // A quoted scalar reads back as a string ("!"), a plain one as before ("?").
    auto expect = [&](const YAML::Node& node, const std::string& value, const std::string& tag) {
        ASSERT_TRUE(node.IsScalar()) << value << "\n" << text;
        EXPECT_EQ(node.Scalar(), value) << text;
        EXPECT_EQ(node.Tag(), tag) << value << "\n" << text;
    };
    expect(back["zero"], "0123", "!");
    expect(back["yes"], "true", "!");
    expect(back["hex"], "0x10", "!");
    expect(back["none"], "null", "!");
    expect(back["number"], "0123", "?");
    expect(back["flag"], "true", "?");
    EXPECT_TRUE(back["empty"].IsNull()) << text;
    expect(back["tagged"], "12", "tag:yaml.org,2002:str");
    expect(back["block"], "two\nlines\n", "!");
    expect(back["7"], "key quoted", "?");
    expect(back["list"][0], "1", "!");
    expect(back["list"][1], "2", "?");
    expect(back["list"][2], "no", "!");
    expect(back["nested"]["inner"], "1e3", "!");
    expect(back["nested"]["deep"]["x"], "~", "!");
    expect(back["device_name"], "board", "!");
    EXPECT_NE(text.find("\"7\": key quoted"), std::string::npos) << text;
    EXPECT_EQ(back.size(), 13u) << text;
}

TEST_F(ConfigFile, DeviceNameIsAddedWhenAbsentAndTheFileModeKept) {
    auto file = dir.write("default.yml", "agent_id: 7\n");
    std::filesystem::permissions(file, std::filesystem::perms(0640));
    AgentConfig(file).set_device_name("board");
    EXPECT_EQ(AgentConfig(file).get_text("device_name"), "board");
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";
}

TEST_F(ConfigFile, LoadsOverlappingRewritesNeverSeeAPartialFile) {
    // A load that read half a file would end this process, and the test with it.
    auto file = dir.write("default.yml", "agent_id: 7\nagent_secret: s\npadding: \"" + std::string(64 * 1024, 'x') + "\"\n");
    EXPECT_EXIT(
        {
            std::atomic<bool> stop{false};
            std::vector<std::thread> readers;
            for (int i = 0; i < 6; ++i) {
                readers.emplace_back([&] {
                    while (!stop) (void)AgentConfig(file).get_agent_id();
                });
            }
            for (int i = 0; i < 200; ++i) AgentConfig(file).set_device_name("device " + std::to_string(i));
            stop = true;
            for (auto& reader : readers) reader.join();
            std::exit(AgentConfig(file).get_text("device_name") == "device 199" ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// Keys and values with a NUL byte or bytes that are not UTF-8 come back from the rewrite as
// the loader read them, and so does every key beside them.
TEST_F(ConfigFile, DeviceNameRewriteKeepsKeysAndValuesWithNulOrNonUtf8Bytes) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"an ordinary key", "agent_id: 7\ndevice_name: old\n"s},
        {"NUL in a key", "\"k\\0ey\": v\nagent_id: 7\n"s},
        {"raw NUL in a key", "'k\0ey': v\nagent_id: 7\n"s},
        {"NUL in a value", "k: \"x\\0y\"\nagent_id: 7\n"s},
        {"raw NUL in a value", "k: 'x\0y'\nagent_id: 7\n"s},
        {"non-UTF-8 in a quoted key", "agent_id: 7\n'k\xff\xfe': v\n"s},
        {"non-UTF-8 in a quoted value", "agent_id: 7\nk: \"x\xc3y\"\n"s},
        {"non-UTF-8 in a block value", "agent_id: 7\nk: |\n  x\xff\n"s},
        {"non-UTF-8 in a plain value", "agent_id: 7\nk: x\xe2\x82\n"s},
        // Once first in a file, these bytes read as a UTF-16 byte order mark.
        {"non-UTF-8 in a plain key after device_name", "device_name: old\n\xff\xfe: v\nagent_id: 7\n"s},
        // UTF-16, every other byte NUL: the lone surrogate reads as bytes that are not UTF-8.
        {"a UTF-16 value with a lone surrogate",
         "k\0:\0 \0'\0x\0\x00\xd8y\0'\0\n\0a\0g\0e\0n\0t\0_\0i\0d\0:\0 \0007\0\n\0"s},
    };
    for (const auto& c : cases) {
        auto file = dir.write("default.yml", c.content);
        const auto read = tolvik::parts::config::parse_config(c.content);
        ASSERT_TRUE(read && read->size() >= 2) << c.name;
        AgentConfig(file).set_device_name("board");
        const auto text = tolvik::test::read_file(file);
        AgentConfig after(file);
        for (const auto& entry : *read) {
            if (entry.first.Scalar() == "device_name") continue;
            EXPECT_EQ(after.get_text(entry.first.Scalar()), entry.second.Scalar()) << c.name << "\n" << text;
        }
        EXPECT_EQ(after.get_agent_id(), "7") << c.name << "\n" << text;
        EXPECT_EQ(after.get_text("device_name"), "board") << c.name << "\n" << text;
    }
}

// Aliases come back as aliases: the text stays as small as the file, and a list that holds
// itself is written once instead of without end.
TEST_F(ConfigFile, DeviceNameRewriteKeepsAliasesShared) {
    std::string content = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level <= 6; ++level) {
        content += fmt::format("l{}: &l{} [", level, level);
        for (int i = 0; i < 10; ++i) content += fmt::format("{}*l{}", i ? ", " : "", level - 1);
        content += "]\n";
    }
    content += "word: &word hello\nagain: *word\nloop: &loop [1, *loop]\nagent_id: 7\n";
    auto file = dir.write("default.yml", content);
    AgentConfig(file).set_device_name("board");

    const auto text = tolvik::test::read_file(file);
    EXPECT_LT(text.size(), 2 * content.size()) << text;
    YAML::Node back = YAML::Load(text);
    EXPECT_EQ(back["l6"][9][9][9][9][9][9][9].Scalar(), "x");
    EXPECT_TRUE(back["l6"][0].is(back["l5"])) << text;
    EXPECT_EQ(back["again"].Scalar(), "hello");
    EXPECT_TRUE(back["loop"][1].is(back["loop"])) << text;
    EXPECT_EQ(back["device_name"].Scalar(), "board");
    EXPECT_EQ(AgentConfig(file).get_agent_id(), "7");
}

// A form that no text reads back as ends the process before the file is touched.
TEST_F(ConfigFile, DeviceNameRewriteThatCannotBeWrittenLeavesTheFile) {
    struct Case {
        const char* name;
        const char* content;
    } cases[] = {
        {"a tag no tag can be written with", "%TAG !e! tag:x\xff\n---\nagent_id: !e!y 7\n"},
        {"a top level that holds itself", "&top\nagent_id: 7\nself: *top\n"},
    };
    for (const auto& c : cases) {
        auto file = dir.write("default.yml", c.content);
        AgentConfig config(file);
        ASSERT_EQ(config.get_agent_id(), "7") << c.name;
        EXPECT_EXIT(config.set_device_name("board"), ::testing::ExitedWithCode(1),
                    exact_line("Error: ZQV-E10007 - Could not serialize updated config"))
            << c.name;
        EXPECT_EQ(tolvik::test::read_file(file), c.content) << c.name;
    }
}
