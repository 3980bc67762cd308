// The VST3 scan: inputs, the walk (depth limit, links, names that are not
// text), bundle layouts, where vendor and version come from, the order of the
// reply, and the cache it leaves.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "json/json.h"
#include "shelf/scan.h"
#include "shelf/test_fixtures.h"
#include "support/invoke.h"

namespace {

using namespace quillet::shelf;
using namespace shelf_fixtures;
namespace fs = std::filesystem;

void touch(const fs::path& p, const std::string& text = "") { qtest::write_text(p, text); }

void write_bytes(const fs::path& p, const Bytes& b) { qtest::write_text(p, std::string(b.begin(), b.end())); }

std::vector<std::string> names(const std::vector<Vst3Entry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.name);
    return out;
}

std::vector<Vst3Entry> scan(const std::vector<fs::path>& paths) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    return find_vst3_plugins(texts);
}

Vst3Entry only(const std::vector<Vst3Entry>& v) {
    EXPECT_EQ(v.size(), 1u);
    return v.empty() ? Vst3Entry{} : v[0];
}

TEST(Scan, DirectInputs) {
    qtest::TempDir tmp;
    touch(tmp / "Synth.VST3");
    fs::create_directories(tmp / "Outer.vst3/Contents/Inner.vst3");
    touch(tmp / "dir/.vst3");
    touch(tmp / "dir/a.vst3x");
    touch(tmp / "dir/b.vst");
    touch(tmp / "dir/c.txt");
    touch(tmp / "plain.txt");

    auto file = only(scan({tmp / "Synth.VST3"}));
    EXPECT_EQ(file, (Vst3Entry{"Synth", (tmp / "Synth.VST3").string(), false, "", ""}));
    // A bundle given directly is one plug-in; what it holds is not walked.
    auto bundle = only(scan({tmp / "Outer.vst3"}));
    EXPECT_EQ(bundle, (Vst3Entry{"Outer", (tmp / "Outer.vst3").string(), true, "", ""}));
    EXPECT_TRUE(scan({tmp / "dir", tmp / "plain.txt", tmp / "missing", fs::path("")}).empty());
    // A trailing slash still names the bundle.
    EXPECT_EQ(only(scan({tmp.path.string() + "/Outer.vst3/"})).name, "Outer");
}

TEST(Scan, WalkFindsPluginsAndStopsAtBundles) {
    qtest::TempDir tmp;
    touch(tmp / "lib/A.vst3");
    fs::create_directories(tmp / "lib/sub/B.vst3/Contents/Nested.vst3");
    touch(tmp / "lib/sub/deeper/C.Vst3");
    touch(tmp / "lib/sub/deeper/readme.txt");
    EXPECT_EQ(names(scan({tmp / "lib"})), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(Scan, DepthLimit) {
    qtest::TempDir tmp;
    // Twelve folders below the scanned one: a plug-in there is the 13th
    // component and found; one folder deeper it is not.
    fs::path p = tmp / "root";
    for (int i = 1; i <= 12; ++i) p /= "d" + std::to_string(i);
    fs::create_directories(p / "Found.vst3");
    fs::create_directories(p / "d13" / "Lost.vst3");
    EXPECT_EQ(names(scan({tmp / "root"})), (std::vector<std::string>{"Found"}));
}

// The first of `names` in the folder's listing order.
std::string first_listed(const fs::path& folder, const std::vector<std::string>& names) {
    DIR* d = ::opendir(folder.c_str());
    std::string found;
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
        if (std::find(names.begin(), names.end(), e->d_name) != names.end()) {
            found = e->d_name;
            break;
        }
    }
    if (d) ::closedir(d);
    return found;
}

TEST(Scan, LinksAreFollowedButEachFolderIsWalkedOnce) {
    qtest::TempDir tmp;
    const fs::path root = tmp / "root";
    touch(root / "real/P.vst3");
    fs::create_directories(root / "real/inner");
    fs::create_directory_symlink(root, root / "real/inner/up1");
    fs::create_directory_symlink(root / "real", root / "real/inner/up2");
    fs::create_directory_symlink("..", root / "real/self");
    // A second route to a folder: the plug-in is listed once, under the
    // route the walk meets first.
    fs::create_directory_symlink(root / "real", root / "alias");
    // A link to a bundle, and a dangling link named like one.
    fs::create_directories(tmp / "elsewhere/L.vst3");
    fs::create_directory_symlink(tmp / "elsewhere/L.vst3", root / "Linked.vst3");
    fs::create_symlink(tmp / "nothing", root / "Dangling.vst3");

    auto found = scan({root});
    std::vector<std::string> paths;
    for (const auto& e : found) paths.push_back(e.path.substr(root.string().size()));
    std::sort(paths.begin(), paths.end());
    const std::string first = first_listed(root, {"real", "alias"});
    EXPECT_EQ(paths, (std::vector<std::string>{"/Dangling.vst3", "/Linked.vst3", "/" + first + "/P.vst3"}));
    for (const auto& e : found) {
        EXPECT_EQ(e.is_bundle, e.name == "Linked") << e.name;
    }

    // The bundle reached through the link and where it lies is one plug-in.
    found = scan({root / "Linked.vst3", tmp / "elsewhere", root});
    EXPECT_EQ(names(found), (std::vector<std::string>{"Dangling", "Linked", "P"}));
    EXPECT_EQ(found[1].path, (root / "Linked.vst3").string());
}

// Eleven folders, each with four links to the next, make a million routes to
// the one plug-in at the end; each folder is still walked once.
TEST(Scan, FanningLinksListThePluginOnce) {
    qtest::TempDir tmp;
    for (int i = 0; i < 10; ++i) {
        fs::create_directories(tmp / ("L" + std::to_string(i)));
        for (const char* link : {"a", "b", "c", "d"})
            fs::create_directory_symlink("../L" + std::to_string(i + 1), tmp / ("L" + std::to_string(i)) / link);
    }
    fs::create_directories(tmp / "L10/p.vst3");
    // Through the driver with a time limit, so a walk of every route fails
    // instead of holding the test for minutes.
    const auto r = qtest::invoke(tmp / "home", "scan_vst3_paths", "{\"paths\":[\"" + (tmp / "L0").string() + "\"]}", {},
                                 "timeout 60 env");
    fs::path route = tmp / "L0";
    for (int i = 0; i < 10; ++i) route /= first_listed(tmp / ("L" + std::to_string(i)), {"a", "b", "c", "d"});
    EXPECT_EQ(qtest::last_line(r.out), "ok [{\"name\":\"p\",\"path\":\"" + (route / "p.vst3").string() +
                                           "\",\"is_bundle\":true,\"vendor\":\"\",\"version\":\"\"}]");
}

// The kernel's own folders are not walked: /proc alone leads back to every
// folder of the disk (each process's root and working folder).
TEST(Scan, PseudoFileSystemsAreNotEntered) {
    qtest::TempDir tmp;
    fs::create_directories(tmp / "lib");
    fs::create_directory_symlink("/proc", tmp / "lib/proc");
    fs::create_directory_symlink("/sys", tmp / "lib/sys");
    // Reachable as /proc/self/cwd/Here.vst3 from the driver.
    touch(tmp / "cwd/Here.vst3");
    const auto r = qtest::invoke(tmp / "home", "scan_vst3_paths", "{\"paths\":[\"" + (tmp / "lib").string() + "\"]}", {},
                                 "cd " + qtest::sh_quote((tmp / "cwd").string()) + " && timeout 60 env");
    EXPECT_EQ(qtest::last_line(r.out), "ok []");
    // A chosen pseudo folder itself is listed, but nothing below it.
    EXPECT_TRUE(scan({"/proc"}).empty());
}

TEST(Scan, NamesThatAreNotText) {
    qtest::TempDir tmp;
    fs::create_directories(tmp / "lib/\xFF\xFE.vst3");
    touch(tmp / "lib/bad\xC0" "dir/Good.vst3");
    const auto found = scan({tmp / "lib"});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "Good");
    EXPECT_EQ(found[0].path, (tmp / "lib").string() + "/bad\xEF\xBF\xBD" "dir/Good.vst3");
    EXPECT_EQ(found[1].name, "unknown");
    EXPECT_TRUE(found[1].is_bundle);
    EXPECT_EQ(found[1].path, (tmp / "lib").string() + "/\xEF\xBF\xBD\xEF\xBF\xBD.vst3");
}

TEST(Scan, SortAndRepeatedNeighbours) {
    qtest::TempDir tmp;
    touch(tmp / "one/beta.vst3");
    touch(tmp / "two/Alpha.vst3");
    touch(tmp / "three/alpha.vst3");
    touch(tmp / "four/\xC3\x89" "clair.vst3");  // É sorts after z as bytes of its lower case
    touch(tmp / "four/Zeta.vst3");
    auto found = scan({tmp / "one", tmp / "two", tmp / "three", tmp / "four"});
    EXPECT_EQ(names(found), (std::vector<std::string>{"Alpha", "alpha", "beta", "Zeta", "\xC3\x89" "clair"}));

    // The same plug-in reached twice is listed once, under the first route,
    // even when an entry with the same key but another path sorts between.
    touch(tmp / "lib/sub/Same.vst3");
    found = scan({tmp / "lib", tmp / "lib/sub", tmp / "lib/sub/Same.vst3"});
    EXPECT_EQ(names(found), (std::vector<std::string>{"Same"}));
    touch(tmp / "other/same.vst3");
    found = scan({tmp / "lib", tmp / "other", tmp / "lib/sub"});
    EXPECT_EQ(names(found), (std::vector<std::string>{"Same", "same"}));
    found = scan({tmp / "other", tmp / "lib/sub/Same.vst3", tmp / "lib"});
    EXPECT_EQ(names(found), (std::vector<std::string>{"same", "Same"}));
    EXPECT_EQ(found[1].path, (tmp / "lib/sub/Same.vst3").string());
}

// ------------------------------------------------------------ module info

TEST(Scan, ModuleInfoPlaces) {
    qtest::TempDir tmp;
    const auto info = [](const std::string& vendor) { return "{\"Vendor\":\"" + vendor + "\",\"Version\":\"1\"}"; };
    touch(tmp / "A.vst3/Contents/Resources/moduleinfo.json", info("resources"));
    touch(tmp / "A.vst3/Contents/moduleinfo.json", info("contents"));
    touch(tmp / "A.vst3/moduleinfo.json", info("bundle"));
    touch(tmp / "B.vst3/Contents/moduleinfo.json", info("contents"));
    touch(tmp / "B.vst3/moduleinfo.json", info("bundle"));
    touch(tmp / "C.vst3/moduleinfo.json", info("bundle"));
    touch(tmp / "D.vst3/Contents/x86_64-win/moduleinfo.json", info("searched"));
    touch(tmp / "E.vst3/l1/l2/l3/l4/l5/moduleinfo.json", info("level5"));
    touch(tmp / "F.vst3/l1/l2/l3/l4/l5/l6/moduleinfo.json", info("level6"));
    touch(tmp / "G.vst3/Contents/x86_64-win/ModuleInfo.json", info("capitals"));
    touch(tmp / "H.vst3/Contents/Resources/moduleinfo.json/x", "");  // a folder, not a file
    touch(tmp / "H.vst3/Contents/moduleinfo.json", info("file"));
    const std::pair<const char*, const char*> expect[] = {
        {"A", "resources"}, {"B", "contents"}, {"C", "bundle"}, {"D", "searched"},
        {"E", "level5"},    {"F", ""},         {"G", ""},       {"H", "file"},
    };
    for (const auto& [name, vendor] : expect) {
        EXPECT_EQ(only(scan({tmp / (std::string(name) + ".vst3")})).vendor, vendor) << name;
    }
}

TEST(Scan, ModuleInfoPrecedence) {
    struct Case {
        std::string json;
        std::string vendor;
        std::string version;
    } cases[] = {
        {R"({"Vendor":"  Top  ","Version":" 1.0 ","Factory Info":{"Vendor":"F"}})", "Top", "1.0"},
        {R"({"Vendor":"   ","Factory Info":{"Vendor":"Factory"}})", "Factory", ""},
        {R"({"Factory Info":{"Vendor":"  "},"Classes":[{"Category":"Audio Module Class","Vendor":"Class"}]})",
         "Class", ""},
        {R"({"Version":"2","Classes":[{"Category":"audio module class","Vendor":"V","Version":"9"}]})", "V", "2"},
        {R"({"Classes":[{"Category":" Audio Module Class","Vendor":"V","Version":"9"}]})", "", ""},
        {R"({"Classes":[{"Category":"Component Controller Class","Vendor":"X"},)"
         R"({"Category":"Audio Module Class","Version":"3"},{"Category":"Audio Module Class","Vendor":"Late"}]})",
         "", "3"},
        {"{// JSON5\n Vendor: 'Five', Version: '5',}", "Five", "5"},
        {R"({"Vendor":"A","Vendor":"B","Version":"1"})", "", ""},
    };
    for (const Case& c : cases) {
        qtest::TempDir tmp;
        touch(tmp / "P.vst3/Contents/Resources/moduleinfo.json", c.json);
        const auto e = only(scan({tmp / "P.vst3"}));
        EXPECT_EQ(e.vendor, c.vendor) << c.json;
        EXPECT_EQ(e.version, c.version) << c.json;
    }
}

// ------------------------------------------------------- version resource

TEST(Scan, VersionResourceFillsTheGaps) {
    REQUIRE_MINGW();
    const Bytes full = build_dll(version_rc(
        string_block("040904b0", {{"CompanyName", "\" Res Co \""}, {"ProductVersion", "\" 7.1 \""},
                                  {"FileVersion", "\"7.1.0.0\""}}),
        "0x409, 1200"));
    const Bytes copyright = build_dll(version_rc(
        string_block("040904b0", {{"LegalCopyright", "\"(c) Owner\""}, {"FileVersion", "\"8.0\""}}), "0x409, 1200"));
    const Bytes editor = build_dll(version_rc(
        string_block("040904b0", {{"CompanyName", "\"Editor Co\""}, {"FileVersion", "\"0.1\""}}), "0x409, 1200"));

    qtest::TempDir tmp;
    // No module info: both values from the resource of the module whose stem
    // matches the bundle's without regard to case, whatever else is listed.
    write_bytes(tmp / "Foo.vst3/Contents/x86_64-win/Editor.dll", editor);
    write_bytes(tmp / "Foo.vst3/Contents/x86_64-win/foo.VST3", full);
    auto e = only(scan({tmp / "Foo.vst3"}));
    EXPECT_EQ(e.vendor, "Res Co");
    EXPECT_EQ(e.version, "7.1");
    // A lone module with another name is used; the copyright stands in for
    // the company, the file version for the product version.
    write_bytes(tmp / "Bar.vst3/Contents/x86_64-win/other.dll", copyright);
    e = only(scan({tmp / "Bar.vst3"}));
    EXPECT_EQ(e.vendor, "(c) Owner");
    EXPECT_EQ(e.version, "8.0");
    // Module info that gives the vendor keeps it; only the version is filled.
    write_bytes(tmp / "Baz.vst3/Contents/x86_64-win/Baz.vst3", full);
    touch(tmp / "Baz.vst3/Contents/Resources/moduleinfo.json", R"({"Vendor":"Info Co"})");
    e = only(scan({tmp / "Baz.vst3"}));
    EXPECT_EQ(e.vendor, "Info Co");
    EXPECT_EQ(e.version, "7.1");
    // Both from module info: the resource is not needed.
    write_bytes(tmp / "Qux.vst3/Contents/x86_64-win/Qux.vst3", full);
    touch(tmp / "Qux.vst3/Contents/moduleinfo.json", R"({"Vendor":"I","Version":"2"})");
    e = only(scan({tmp / "Qux.vst3"}));
    EXPECT_EQ(e.vendor, "I");
    EXPECT_EQ(e.version, "2");
    // No resource, a module of another extension, a module folder that is a file.
    touch(tmp / "Nil.vst3/Contents/x86_64-win/Nil.dll", "MZ not really");
    touch(tmp / "Ext.vst3/Contents/x86_64-win/Ext.so");
    touch(tmp / "Flat.vst3/Contents/x86_64-win");
    for (const char* name : {"Nil", "Ext", "Flat"}) {
        e = only(scan({tmp / (std::string(name) + ".vst3")}));
        EXPECT_EQ(e.vendor, "") << name;
        EXPECT_EQ(e.version, "") << name;
    }
    // A single .vst3 file's own resource is never read.
    write_bytes(tmp / "Single.vst3", full);
    e = only(scan({tmp / "Single.vst3"}));
    EXPECT_EQ(e.vendor, "");
    EXPECT_FALSE(e.is_bundle);
}

// ------------------------------------------------------------ cache and commands

TEST(Scan, SavesTheCache) {
    qtest::TempDir tmp;
    touch(tmp / "lib/P.vst3");
    const std::vector<std::string> paths = {(tmp / "missing").string(), "", (tmp / "lib").string(),
                                            (tmp / "lib").string()};
    const auto scanned = scan_vst3_paths(paths, tmp / "data");
    ASSERT_TRUE(scanned);
    const auto& plugins = *scanned;
    EXPECT_EQ(plugins.size(), 1u);
    auto cache = load_shelf_cache(tmp / "data");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->scan_paths, paths);
    EXPECT_EQ(cache->plugins, plugins);
    EXPECT_TRUE(std::regex_match(cache->scanned_at_rfc3339,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << cache->scanned_at_rfc3339;

    EXPECT_TRUE(scan_vst3_paths({}, tmp / "data")->empty());
    EXPECT_EQ(qtest::read_text(tmp / "data/shelf_cache.json").find("\"scan_paths\": [],\n  \"plugins\": []"),
              qtest::read_text(tmp / "data/shelf_cache.json").find("\"scan_paths\""));
    // A cache that cannot be written does not fail the scan.
    touch(tmp / "file");
    EXPECT_EQ(scan_vst3_paths(paths, tmp / "file/data")->size(), 1u);
}

TEST(ScanCommands, ScanReplyAndDefaultFolders) {
    qtest::TempDir home;
    touch(home / "lib/B.vst3");
    fs::create_directories(home / "lib/a.vst3");
    const std::string lib = (home / "lib").string();
    auto r = qtest::invoke(home.path, "scan_vst3_paths", "{\"paths\":[\"" + lib + "\"]}");
    EXPECT_EQ(qtest::last_line(r.out), "ok [{\"name\":\"a\",\"path\":\"" + lib +
                                           "/a.vst3\",\"is_bundle\":true,\"vendor\":\"\",\"version\":\"\"},"
                                           "{\"name\":\"B\",\"path\":\"" + lib +
                                           "/B.vst3\",\"is_bundle\":false,\"vendor\":\"\",\"version\":\"\"}]");
    EXPECT_TRUE(fs::exists(home / "Quillet/shelf_cache.json"));
    r = qtest::invoke(home.path, "scan_vst3_paths", R"({"paths":"x"})");
    EXPECT_EQ(qtest::last_line(r.out),
              "err \"invalid args `paths` for command `scan_vst3_paths`: invalid type: string \\\"x\\\", expected a "
              "sequence\"");

    // The usual folders: those of the home folder first, then the system's,
    // VST3 before VST2, only those that exist.
    const fs::path user = home / "user";
    fs::create_directories(user / ".vst3");
    std::vector<std::string> want = {(user / ".vst3").string()};
    for (const char* f : {"/usr/local/lib/vst3", "/usr/lib/vst3"})
        if (fs::exists(f)) want.push_back(f);
    auto usual = [&](const std::string& env) {
        const auto out = qtest::invoke(home.path, "default_vst_paths", "{}", {}, env).out;
        return quillet::json::from_text<std::vector<std::string>>(qtest::last_line(out).substr(3)).value();
    };
    EXPECT_EQ(usual("HOME=" + qtest::sh_quote(user.string())), want);
    touch(user / ".vst");  // a file counts too
    want.push_back((user / ".vst").string());
    for (const char* f : {"/usr/local/lib/vst", "/usr/lib/vst"})
        if (fs::exists(f)) want.push_back(f);
    EXPECT_EQ(usual("HOME=" + qtest::sh_quote(user.string() + "/")), want);
    // Without $HOME (or with one that is no full path), the password
    // database names the home folder; the call never fails.
    for (const std::string env : {"env -u HOME", "HOME=relative"}) {
        const auto out = qtest::invoke(home.path, "default_vst_paths", "[1]", {}, env).out;
        EXPECT_EQ(qtest::last_line(out).rfind("ok [", 0), 0u) << out;
        EXPECT_EQ(qtest::last_line(out).find("relative"), std::string::npos) << out;
    }
}

}  // namespace
