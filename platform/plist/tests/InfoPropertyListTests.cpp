/*
 * Checks how InfoPropertyList reads Contents/Info.plist of a bundle: which strings come back, and
 * which failure each bad key or bad file gives. The fixture supplies a temporary bundle path, and
 * each test or table row puts its own file there. One suite runs over both encodings, one over
 * single keys in a good file, and one over files that must be refused as a whole. The tables check
 * both an object from read() and the one-shot readString(), so the two have to agree. A last test
 * covers a FIFO, where the danger is a read that never returns.
 */
#include "platform/plist/InfoPropertyList.hpp"
#include "platform/plist/testing/FormatPrinter.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrow;
using namespace kestrow::plist;

namespace kestrow::plist {

// Failures by name in test output, and a read string as its text or its failure.
void PrintTo(InfoPropertyList::Failure failure, std::ostream* out)
{
    using enum InfoPropertyList::Failure;
    // There is no default branch, so a compiler that warns about unhandled enumerators points here
    // when a failure is added. Without a case of its own, a new failure would print nothing.
    switch (failure) {
    case noFile: *out << "noFile"; return;
    case unreadable: *out << "unreadable"; return;
    case tooLarge: *out << "tooLarge"; return;
    case notAPropertyList: *out << "notAPropertyList"; return;
    case notADictionary: *out << "notADictionary"; return;
    case noSuchKey: *out << "noSuchKey"; return;
    case notAString: *out << "notAString"; return;
    }
}

// The text is printed in gtest's quoted form, so an empty string shows as a pair of quotes and a
// value cannot be mistaken for the name of a failure.
void PrintTo(const std::expected<std::string, InfoPropertyList::Failure>& value, std::ostream* out)
{
    if (value)
        *out << ::testing::PrintToString(*value);
    else
        PrintTo(value.error(), out);
}

} // namespace kestrow::plist

namespace {

namespace fs = std::filesystem;
using Failure = InfoPropertyList::Failure;

// The body becomes the content of the plist element, so it should be one complete root value, such
// as a whole dict.
std::string xmlList(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

void writeFile(const fs::path& path, std::span<const std::byte> bytes)
{
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a read
    // that follows sees the full contents.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const fs::path& path, const std::string& text)
{
    // The span covers the string's full length, so NUL bytes inside it are written too. The
    // truncated binary list depends on that.
    writeFile(path, std::as_bytes(std::span(text)));
}

class InfoPropertyListTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    fs::path infoPath() const { return bundle / "Contents/Info.plist"; }
    void writeInfo(const std::string& text)
    {
        fs::create_directories(bundle / "Contents");
        writeFile(infoPath(), text);
    }

    // Declared before bundle, whose initialiser calls directory.path(); members are initialised in
    // this order.
    kestrow::testing::TemporaryDirectory directory;
    // Only a path: nothing exists there until a test creates it, which the NoBundle case relies
    // on.
    fs::path bundle = directory.path() / "Kestrow.app";
};

class InfoPropertyListEncodingTest : public InfoPropertyListTest, public ::testing::WithParamInterface<Format> {};

TEST_P(InfoPropertyListEncodingTest, EveryKeyOfOneReadComesFromTheSameFile)
{
    auto list = PropertyList::makeDictionary();
    ASSERT_TRUE(list.setString(InfoPropertyList::bundleVersionKey, "41"));
    ASSERT_TRUE(list.setString(InfoPropertyList::bundleExecutableKey, "Kestrow"));
    ASSERT_TRUE(list.setString(InfoPropertyList::bundleIdentifierKey, "org.kestrow.Kestrow"));
    fs::create_directories(bundle / "Contents");
    // The parameter picks the encoding of this first file only; the replacement written further
    // down is XML in both runs.
    writeFile(infoPath(), *list.serialize(GetParam()));

    auto info = InfoPropertyList::read(bundle);
    ASSERT_TRUE(info);
    // A later version of the file changes nothing in what was read.
    writeInfo(xmlList("<dict><key>CFBundleVersion</key><string>42</string></dict>"));
    // The object still answers 41 although the file now says 42. The readString() call below opens
    // the file anew and so gets 42.
    EXPECT_EQ(info->string("CFBundleVersion"), "41");
    EXPECT_EQ(info->string("CFBundleExecutable"), "Kestrow");
    EXPECT_EQ(info->string("CFBundleIdentifier"), "org.kestrow.Kestrow");
    EXPECT_EQ(InfoPropertyList::readString(bundle, "CFBundleVersion"), "42");
}

// The parameter's printed form becomes part of the test name, so PrintTo for Format must yield
// only characters that gtest allows in names.
INSTANTIATE_TEST_SUITE_P(BothEncodings, InfoPropertyListEncodingTest, ::testing::Values(Format::xml, Format::binary),
    ::testing::PrintToStringParamName());

struct KeyCase : kestrow::testing::NamedCase {
    std::string entries; // of the root dictionary
    // Either the expected text or the expected failure, so one comparison serves both kinds of
    // row.
    std::expected<std::string, Failure> value; // of the key "CFBundleVersion"
};

class InfoPropertyListKeyTest : public InfoPropertyListTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(InfoPropertyListKeyTest, AKeyReadsAsItsTextOrSaysWhyNot)
{
    // The entries under test follow a valid key in the same dictionary, so the file as a whole is
    // readable and only the one key can be at fault.
    writeInfo(xmlList("<dict><key>CFBundleExecutable</key><string>Kestrow</string>" + GetParam().entries + "</dict>"));
    auto info = InfoPropertyList::read(bundle);
    ASSERT_TRUE(info) << ::testing::PrintToString(info.error());
    EXPECT_EQ(info->string("CFBundleVersion"), GetParam().value);
    // A bad key spoils nothing else of the file.
    EXPECT_EQ(info->string("CFBundleExecutable"), "Kestrow");
    EXPECT_EQ(InfoPropertyList::readString(bundle, "CFBundleVersion"), GetParam().value);
}

// An empty string counts as a value, not as a missing key. The array and dictionary rows contain
// the wanted text one level down, which shows that the lookup neither unwraps a container nor
// searches inside it.
INSTANTIATE_TEST_SUITE_P(Cases, InfoPropertyListKeyTest,
    ::testing::Values(KeyCase { "AString", "<key>CFBundleVersion</key><string>41</string>", "41" },
        KeyCase { "AnEmptyString", "<key>CFBundleVersion</key><string></string>", "" },
        KeyCase { "Missing", "", std::unexpected(Failure::noSuchKey) },
        // Keys are matched exactly.
        KeyCase { "OtherCapitalisation", "<key>cfbundleversion</key><string>41</string>",
            std::unexpected(Failure::noSuchKey) },
        KeyCase { "AnInteger", "<key>CFBundleVersion</key><integer>41</integer>", std::unexpected(Failure::notAString) },
        KeyCase { "AReal", "<key>CFBundleVersion</key><real>41.5</real>", std::unexpected(Failure::notAString) },
        KeyCase { "ABoolean", "<key>CFBundleVersion</key><true/>", std::unexpected(Failure::notAString) },
        KeyCase { "ADate", "<key>CFBundleVersion</key><date>2024-01-01T00:00:00Z</date>",
            std::unexpected(Failure::notAString) },
        KeyCase { "Data", "<key>CFBundleVersion</key><data>NDE=</data>", std::unexpected(Failure::notAString) },
        KeyCase { "AnArrayOfAString", "<key>CFBundleVersion</key><array><string>41</string></array>",
            std::unexpected(Failure::notAString) },
        KeyCase { "ADictionary", "<key>CFBundleVersion</key><dict><key>CFBundleVersion</key><string>41</string></dict>",
            std::unexpected(Failure::notAString) }),
    kestrow::testing::caseName);

// One file that must be refused. The action runs inside the test body, because the bundle path
// does not exist until the fixture does.
struct FileCase : kestrow::testing::NamedCase {
    // Puts the case's file (or its absence) into the bundle.
    std::function<void(const fs::path& bundle)> make;
    Failure failure;
};

void writeInfoOf(const fs::path& bundle, const std::string& text)
{
    fs::create_directories(bundle / "Contents");
    writeFile(bundle / "Contents/Info.plist", text);
}

std::function<void(const fs::path&)> infoText(std::string text)
{
    // The lambda owns its text, because the table row is kept and run long after the argument is
    // gone.
    return [text = std::move(text)](const fs::path& bundle) { writeInfoOf(bundle, text); };
}

std::string truncatedBinaryList()
{
    auto list = PropertyList::makeDictionary();
    (void)list.setString("CFBundleVersion", "41");
    auto bytes = *list.serialize(Format::binary);
    // A binary list has at least 8 header bytes and 32 trailer bytes, so half of it is 20 bytes or
    // more. The header survives and the data is still taken for binary, but the trailer is lost in
    // whole or in part.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size() / 2);
}

// The plist element counts as a level too. With maxNesting at 128, the 128th array is the 129th
// open element and is refused, so the 129 arrays asked for below are beyond the bound.
std::string nestedArrays(size_t depth)
{
    std::string text = "<plist version=\"1.0\">";
    for (size_t level = 0; level < depth; ++level)
        text += "<array>";
    for (size_t level = 0; level < depth; ++level)
        text += "</array>";
    return text + "</plist>";
}

class InfoPropertyListFileTest : public InfoPropertyListTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(InfoPropertyListFileTest, IsRefusedForItsOwnReason)
{
    GetParam().make(bundle);
    auto info = InfoPropertyList::read(bundle);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), GetParam().failure);
    // A file that cannot be used must give its own failure here, not noSuchKey.
    EXPECT_EQ(InfoPropertyList::readString(bundle, "CFBundleVersion"), std::unexpected(GetParam().failure));
}

// Each row is meant to have one reason for refusal. The oversized file is well-formed XML whose
// string alone fills maxBytes, so the markup around it pushes it over the bound. The two wrong
// roots are valid lists that contain the text 41, yet they fail for the type of the root.
INSTANTIATE_TEST_SUITE_P(Cases, InfoPropertyListFileTest,
    ::testing::Values(FileCase { "NoBundle", [](const fs::path&) {}, Failure::noFile },
        FileCase { "NoInfoPlist", [](const fs::path& bundle) { fs::create_directories(bundle / "Contents"); },
            Failure::noFile },
        FileCase { "ContentsIsAFile",
            [](const fs::path& bundle) {
                // With a plain file in place of the Contents folder, the path below it cannot
                // exist, so this counts as an absent file and not as an unreadable one.
                fs::create_directories(bundle);
                writeFile(bundle / "Contents", xmlList("<dict/>"));
            },
            Failure::noFile },
        FileCase { "AFolder", [](const fs::path& bundle) { fs::create_directories(bundle / "Contents/Info.plist"); },
            Failure::unreadable },
        FileCase { "AboveTheSizeBound",
            infoText(xmlList("<dict><key>CFBundleVersion</key><string>" + std::string(InfoPropertyList::maxBytes, '4')
                + "</string></dict>")),
            Failure::tooLarge },
        FileCase { "Empty", infoText(""), Failure::notAPropertyList },
        FileCase { "PlainText", infoText("CFBundleVersion = 41\n"), Failure::notAPropertyList },
        FileCase { "TruncatedXml", infoText("<plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>41"),
            Failure::notAPropertyList },
        FileCase { "TruncatedBinary", infoText(truncatedBinaryList()), Failure::notAPropertyList },
        FileCase { "BinaryHeaderOnly", infoText("bplist00"), Failure::notAPropertyList },
        FileCase { "NestedDeeperThanTheLayerAdmits",
            infoText(nestedArrays(PropertyList::maxNesting + 1)), Failure::notAPropertyList },
        FileCase { "ArrayRoot", infoText(xmlList("<array><dict><key>CFBundleVersion</key><string>41</string></dict></array>")),
            Failure::notADictionary },
        FileCase { "StringRoot", infoText(xmlList("<string>41</string>")), Failure::notADictionary }),
    kestrow::testing::caseName);

// A FIFO put where the file should be would hold a reader that opens it for reading until someone
// writes; the read must refuse it at once. Should it block, the test lets it go by opening the
// other end, and fails.
TEST_F(InfoPropertyListTest, AFifoIsRefusedWithoutWaitingForAWriter)
{
    fs::create_directories(bundle / "Contents");
    // Mode 0600 lets the owner open the FIFO, so a refusal does not come from its permission bits.
    ASSERT_EQ(::mkfifo(infoPath().c_str(), 0600), 0);
    // The async policy is needed: a deferred task would not start until get(), and wait_for()
    // would return at once without being ready.
    auto reading = std::async(std::launch::async, [&] { return InfoPropertyList::read(bundle); });
    // The 20 seconds are an upper limit, spent only when the read blocks.
    bool answered = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!answered) {
        // With O_NONBLOCK, opening the write end fails at once if no reader has the FIFO open, so
        // the test cannot get stuck here itself. If a reader is waiting, the open releases it and
        // the close then gives it end of file.
        int writer = ::open(infoPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
    }
    // Joins the read before the fixture is torn down, because the task uses bundle by reference.
    auto info = reading.get();
    EXPECT_TRUE(answered) << "the read waited for a writer";
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), Failure::unreadable);
}

} // namespace
