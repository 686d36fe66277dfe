// web/demo.html in a real browser: headless Chromium loads the page from a
// second local origin (python3 -m http.server over web/), and the page reads
// the virtual card through the real Kaveli_Api, the private pcscd and the
// virtual box, across origins as an integrator's page does. A page from an
// origin the service does not allow must get no answer.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HttpClient.h"
#include "ServiceProcess.h"
#include "support/PcscTestEnv.h"
#include "support/VirtualBoxProcess.h"

namespace kaveli::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace fs = std::filesystem;

const std::string EXAMPLE_NUMBER = "001089012345";
const std::string EXAMPLE_NAME = "Nguyễn Văn An";

/// `dir` (web/ by default) served by python3's http.server on 127.0.0.1:port.
class PageServer {
  public:
    explicit PageServer(const std::string& dir = std::string(KAVELI_SOURCE_DIR) + "/web")
        : port_(freeLoopbackPort()) {
        ChildProcess::Options options;
        options.outputPath = (log_.path() / "http.log").string();
        process_ = ChildProcess({"python3", "-m", "http.server", std::to_string(port_), "--bind",
                                 "127.0.0.1", "--directory", dir},
                                options);
        // A generous wait: the whole suite starts many programs at once.
        kaveli::test::HttpClient client("127.0.0.1", port_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (process_.running() && std::chrono::steady_clock::now() < deadline) {
            if (auto res = client.Get("/"); res && res->status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("python3 -m http.server did not start on port " +
                                 std::to_string(port_) + ": " + readWholeFile(options.outputPath));
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int port_;
    PrivateTempDir log_{"kaveli-pages-"};
    ChildProcess process_;
};

/// Headless Chromium on `url`: the DOM once the page has settled (network
/// fetches stop the page's virtual clock, so a read of any length finishes
/// within the budget), and a screenshot when `screenshot` is given.
std::string browse(const std::string& url, const std::optional<fs::path>& screenshot = {}) {
    const PrivateTempDir profile("kaveli-chromium-");
    std::vector<std::string> args = {
        "-k", "10", "120", KAVELI_CHROMIUM,
        // As root in a container: no user namespaces for the sandbox, no GPU.
        "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--hide-scrollbars",
        "--user-data-dir=" + profile.path().string(), "--window-size=1000,860",
        "--virtual-time-budget=30000", "--dump-dom"};
    if (screenshot) args.push_back("--screenshot=" + screenshot->string());
    args.push_back(url);
    const ProgramResult result =
        runProgram("timeout", args, profile.path(), {{"HOME", profile.path().string()}});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.outText();
}

/// The opening tag of the element with `id` ("" when absent).
std::string openingTag(const std::string& dom, const std::string& id) {
    const auto at = dom.find("id=\"" + id + "\"");
    if (at == std::string::npos) return {};
    const auto start = dom.rfind('<', at);
    return dom.substr(start, dom.find('>', at) - start + 1);
}

std::string pageUrl(const PageServer& pages, const ServiceProcess& service) {
    return pages.origin() + "/demo.html?auto=1&cccd=" + EXAMPLE_NUMBER +
           "&service=http://127.0.0.1:" + std::to_string(service.port());
}

class DemoPage : public testing::Test {
  protected:
    DemoPage() {
        card_ = startVirtualCard(0);
        EXPECT_TRUE(env_.waitForCard(0, true));
    }
    // Only the first page server's origin is allowed: the default would
    // allow every local origin, and the second must be foreign.
    static ServiceProcess::Options options(const PageServer& allowed) {
        ServiceProcess::Options o;
        o.extraApiConfig = "  allowedOrigins: [\"" + allowed.origin() + "\"]";
        return o;
    }
    static ServiceProcess::Options options(const PageServer& allowed,
                                           const VirtualBoxProcess& box) {
        ServiceProcess::Options o = options(allowed);
        o.extraConfig = "box:\n  port: \"" + box.port() + "\"\n";
        return o;
    }

    PcscTestEnv env_;
    VirtualBoxProcess vbox_;
    PageServer pages_;
    PageServer foreign_;
    ServiceProcess service_{options(pages_, vbox_)};
    ChildProcess card_;
};

TEST_F(DemoPage, AllowedOrigin_ReadsTheCardAndShowsNameFaceAndGreenChecks) {
    const fs::path screenshot = fs::path(KAVELI_BROWSER_OUTPUT_DIR) / "demo-page.png";
    fs::remove(screenshot);
    const std::string dom = browse(pageUrl(pages_, service_), screenshot);

    EXPECT_THAT(openingTag(dom, "status"), HasSubstr("data-state=\"done\"")) << dom;
    EXPECT_THAT(dom, HasSubstr("<td>FullName</td><td>" + EXAMPLE_NAME + "</td>"));
    EXPECT_THAT(dom, HasSubstr("<td>IdNumber</td><td>" + EXAMPLE_NUMBER + "</td>"));
    EXPECT_THAT(openingTag(dom, "integrity"), HasSubstr("data-result=\"ok\""));
    for (const std::string check : {"PACE", "Chip Authentication", "DG1 integrity", "DG2 integrity",
                                    "DG13 integrity", "DG14 integrity", "DG15 integrity"}) {
        EXPECT_THAT(dom, HasSubstr("<li class=\"ok\" data-check=\"" + check + "\">")) << check;
    }
    EXPECT_THAT(dom, Not(HasSubstr("class=\"fail\"")));
    // The progress events arrived while the card was read.
    for (const std::string item : {"data-key=\"pace\"", "data-key=\"com\"", "data-key=\"ca\"",
                                   "data-key=\"dg DG2\"", "data-key=\"verify\""}) {
        EXPECT_THAT(dom, HasSubstr(item)) << item;
    }
    EXPECT_THAT(dom, HasSubstr(">dg DG2 100%<"));
    // The face is the card's JPEG, shown as it is.
    EXPECT_THAT(openingTag(dom, "face"), HasSubstr("src=\"data:image/jpeg;base64,/9j/"));
    // The read really ran: the box's LED went off, then green.
    EXPECT_THAT(vbox_.records(), ElementsAre("LED_RGB 0", "LED_RGB 2"));

    std::ifstream png(screenshot, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
    EXPECT_GT(bytes.size(), 1000u);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1A\n");
}

TEST_F(DemoPage, Challenge_TheChipSignsItAndThePageHoldsTheEvidence) {
    const std::string dom = browse(pageUrl(pages_, service_) + "&challenge=1");

    EXPECT_THAT(openingTag(dom, "status"), HasSubstr("data-state=\"done\"")) << dom;
    EXPECT_THAT(dom, HasSubstr("<li class=\"ok\" data-check=\"Active Authentication\">"));
    EXPECT_THAT(openingTag(dom, "evidence-box"), Not(HasSubstr("hidden")));
    EXPECT_THAT(openingTag(dom, "evidence-download"), HasSubstr("href=\"blob:"));
    // The challenge the page made is the one the evidence carries.
    const std::string tag = "<code id=\"challenge\">";
    const auto shown = dom.find(tag);
    ASSERT_NE(shown, std::string::npos);
    const std::string challenge = dom.substr(shown + tag.size(), 16);
    EXPECT_THAT(challenge, testing::MatchesRegex("[0-9A-F]{16}"));
    EXPECT_THAT(dom, HasSubstr("challenge " + challenge + ", signature of 128 bytes"));
}

TEST_F(DemoPage, ScannedNumber_QrCodeFromTheBoxThenTheRead) {
    vbox_.presentQR(EXAMPLE_NUMBER + "|089012345|" + EXAMPLE_NAME +
                    "|15031989|Nam|Hà Nội|20042021");
    ASSERT_TRUE(vbox_.waitForOutput("QR code presented"));
    const std::string url = pages_.origin() + "/demo.html?auto=1&scan=1&service=http://127.0.0.1:" +
                            std::to_string(service_.port());
    const std::string dom = browse(url);

    EXPECT_THAT(openingTag(dom, "status"), HasSubstr("data-state=\"done\"")) << dom;
    EXPECT_THAT(dom, HasSubstr("<td>FullName</td><td>" + EXAMPLE_NAME + "</td>"));
    EXPECT_THAT(vbox_.records(), ElementsAre("QR_TRIGGER", "LED_RGB 0", "LED_RGB 2"));
}

TEST_F(DemoPage, ForeignOrigin_BrowserRefusesTheAnswersAndThePageSaysSo) {
    const std::string dom = browse(pageUrl(foreign_, service_));

    EXPECT_THAT(openingTag(dom, "status"), HasSubstr("data-state=\"failed\"")) << dom;
    EXPECT_THAT(openingTag(dom, "status"), HasSubstr("data-error=\"KaveliNetworkError\""));
    EXPECT_THAT(dom, Not(HasSubstr(EXAMPLE_NAME)));
    // The service did answer getReaders (the foreign page cannot be kept from
    // sending it); it was the browser that withheld the answer, so the page
    // never got as far as a read.
    EXPECT_THAT(service_.logMessages("DEBUG"),
                testing::Contains(HasSubstr("\"readerNames\": [\"Kaveli S Virtual 00 00\"")));
    EXPECT_TRUE(vbox_.records().empty());
}

// The face route in the browser: after a read, a page of the allowed origin
// loads the face with a credentialed cross-origin request (fetch, or an
// <img crossorigin>); a foreign page gets it in no way. A plain <img> of
// either page carries no Origin and is refused too.
TEST(FaceImagePage, ForeignOrigin_CannotLoadTheFaceAllowedOneCan) {
    PcscTestEnv env;
    ChildProcess card = startVirtualCard(0);
    ASSERT_TRUE(env.waitForCard(0, true));
    const std::string dir = std::string(KAVELI_SOURCE_DIR) + "/tests/browser";
    const PageServer allowed(dir);
    const PageServer foreign(dir);
    ServiceProcess::Options o;
    o.extraApiConfig = "  allowedOrigins: [\"" + allowed.origin() + "\"]";
    o.extraConfig = "box:\n  port: none\n";
    ServiceProcess service(o);
    auto read = service.postJson(
        "/api/kaveli/process",
        R"({"readerName": "Kaveli S Virtual 00 00", "cccdNumber": ")" + EXAMPLE_NUMBER + "\"}");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->body, R"({"errorCode": 0, "message": "Thành công"})") << service.log();

    const std::string query =
        "/face_page.html?service=http://127.0.0.1:" + std::to_string(service.port());
    const std::string mine = openingTag(browse(allowed.origin() + query), "result");
    EXPECT_THAT(mine, HasSubstr("data-done=\"yes\""));
    EXPECT_THAT(mine, HasSubstr("data-cors=\"loaded "));
    EXPECT_THAT(mine, HasSubstr("data-fetch=\"status 200 image/jpeg\""));
    EXPECT_THAT(mine, HasSubstr("data-plain=\"refused\""));

    const std::string theirs = openingTag(browse(foreign.origin() + query), "result");
    EXPECT_THAT(theirs, HasSubstr("data-done=\"yes\""));
    EXPECT_THAT(theirs, HasSubstr("data-plain=\"refused\""));
    EXPECT_THAT(theirs, HasSubstr("data-cors=\"refused\""));
    EXPECT_THAT(theirs, HasSubstr("data-fetch=\"refused\""));
}

// web/kaveli.js on its own, against a scripted fetch and EventSource
// (tests/browser/client_test.html): typed errors, time limits, cancelling,
// progress events, faces.
TEST(KaveliClient, ScriptedAnswers_TypedErrorsTimeoutsCancelProgressAndFaces) {
    // The repository is served (the page imports /web/kaveli.js), so only
    // inside a network namespace of its own.
    enterPrivateNetworkNamespace();
    const PageServer pages(KAVELI_SOURCE_DIR);
    const std::string dom = browse(pages.origin() + "/tests/browser/client_test.html");
    const std::string summary = openingTag(dom, "summary");
    EXPECT_THAT(summary, HasSubstr("data-done=\"yes\"")) << dom;
    EXPECT_THAT(summary, HasSubstr("data-failed=\"0\"")) << dom;
    EXPECT_THAT(summary, HasSubstr("data-passed=\"11\"")) << dom;
}

}  // namespace
}  // namespace kaveli::test
