/*
 * ZipManager is tested against a fake cloud server: it downloads a zip bundle, unpacks it into a
 * staging directory under the programs directory, and only put_in_place swaps it for the program's
 * current bundle. Each test registers a reply on FakeCloud, whose TLS chain is trusted through the
 * test CA, and runs download_and_extract_zip to completion with run_async. It then checks the
 * files on disk, the exact log records and the requests the server saw. SetUp seeds p1/old.txt so
 * that a failure can be shown to leave the earlier bundle whole, with nothing else beside it.
 */
#include "parts/deploy/zip_manager.hpp"

#include "platform/log.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/zip_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace tolvik;
using parts::deploy::ZipManager;
using test::FakeCloud;
using test::Reply;
using ::testing::ElementsAre;

class ZipDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Lines from tolvik::platform::http_client are named here, and the exact record lists
        // below hold only ZipManager's own lines.
        log::init(log::Level::Info, {"tolvik::platform::http_client"});
        // The earlier bundle that every failing case must leave in place and the successful case
        // must remove.
        programs.write("p1/old.txt", "old");
    }

    // Downloaded, unpacked and put in place, as a deployment whose image has arrived does.
    bool download(const std::string& url) {
        // When the download or extraction fails, staged is empty and the && skips put_in_place, so
        // nothing replaces the old bundle.
        auto staged = test::run_async(ZipManager().download_and_extract_zip(url, "p1", programs.path()));
        return staged && staged->put_in_place();
    }

    // Nothing of a failed download stays, its staging directory included.
    void expect_old_bundle() const {
        EXPECT_EQ(test::read_file(programs / "p1/old.txt"), "old");
        // A count of one means only p1 is left under the programs directory, so no staging
        // directory survived.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(programs.path()), {}), 1);
    }

    test::TrustTestCa trust;
    FakeCloud cloud;
    test::TempDir programs;
    // url and bundle are initialised from cloud and programs, so those two members must stay
    // declared above them.
    std::string url = cloud.api_base_url() + "/bundles/p1.zip";
    std::string bundle = (programs.path() / "p1").string();
};

TEST_F(ZipDownloadTest, DownloadsWithoutCredentialsAndUnpacks) {
    cloud.reply("GET", "/bundles/p1.zip",
                Reply{.body = test::make_zip({{.name = "app/main.py", .content = "print(1)\n", .method = 8}})});
    log::Capture log;
    ASSERT_TRUE(download(url));

    EXPECT_EQ(test::read_file(programs / "p1/app/main.py"), "print(1)\n");
    // The old file is gone, so the new bundle replaces the directory as a whole instead of being
    // merged into it.
    EXPECT_FALSE(std::filesystem::exists(programs / "p1/old.txt"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(programs.path()), {}), 1) << "no staging left";
    EXPECT_THAT(log.records(),
                ElementsAre("INFO: About to process bundle file for program p1",
                            "INFO: Bundle downloaded successfully for program p1",
                            "INFO: Preparing bundle directory at '" + bundle + "'",
                            "INFO: Starting file extraction to '" + bundle + "' for program p1",
                            "INFO: Extracting file: '" + bundle + "/app/main.py' for program p1",
                            "INFO: File extraction complete for program p1"));
    auto request = cloud.requests("GET", "/bundles/p1.zip");
    ASSERT_EQ(request.size(), 1u);
    // Bundle URLs are fetched without the agent's credential headers.
    EXPECT_FALSE(request[0].header("Agent-Id"));
    EXPECT_FALSE(request[0].header("Agent-Secret"));
}

TEST_F(ZipDownloadTest, AnErrorStatusLeavesTheBundleUntouched) {
    // 477 has no standard reason phrase, so the status line falls back to "<unknown status code>".
    std::vector<std::pair<int, std::string>> cases = {{404, "404 Not Found"}, {503, "503 Service Unavailable"},
                                                      {477, "477 <unknown status code>"}};
    for (const auto& [status, line] : cases) {
        // The body is a valid empty zip, so each failure comes from the status alone.
        cloud.reply_once("GET", "/bundles/p1.zip", Reply{.status = status, .body = test::make_zip({})});
        log::Capture log;
        EXPECT_FALSE(download(url)) << status;
        EXPECT_EQ(log.records().back(), "ERROR: Failed to download ZIP: " + url + " returned status " + line);
        expect_old_bundle();
    }
}

TEST_F(ZipDownloadTest, ABodyThatIsNotAZipLeavesTheBundleUntouched) {
    cloud.reply("GET", "/bundles/p1.zip", Reply{.body = "<html>maintenance</html>"});
    log::Capture log;
    EXPECT_FALSE(download(url));
    EXPECT_EQ(log.records().back(), "ERROR: Failed to open ZIP archive for program p1: Not a zip archive");
    expect_old_bundle();
}

TEST_F(ZipDownloadTest, AnUnreachableServerIsLoggedWithTheUrl) {
    // Nothing listens on port 1 of the loopback address; only the prefix is compared because the
    // operating system's error text follows it.
    std::string unreachable = "https://127.0.0.1:1/p1.zip";
    log::Capture log;
    EXPECT_FALSE(download(unreachable));
    auto last = log.records().back();
    EXPECT_TRUE(last.starts_with("ERROR: Failed to download ZIP from " + unreachable + ": ")) << last;
    expect_old_bundle();
}

TEST_F(ZipDownloadTest, AMissingProgramsDirectoryFailsBeforeTheDownload) {
    auto missing = programs / "missing";
    log::Capture log;
    EXPECT_FALSE(test::run_async(ZipManager().download_and_extract_zip(url, "p1", missing)));
    EXPECT_EQ(log.records().back(),
              "ERROR: Failed to recreate directory '" + (missing / "p1").string() + "': No such file or directory");
    EXPECT_TRUE(cloud.requests("GET", "/bundles/p1.zip").empty());
    // The failure creates neither the missing directory nor any request.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
