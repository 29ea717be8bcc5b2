// The records' time and text, on both architectures (the 32-bit Windows
// build included, whose runtime's time_t is 32 bits).
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "station/record.h"

// Checks how station records are stamped, encoded and appended. The first tests take the pieces
// alone: seconds turned into UTC text, a JSON record turned into one newline-ended line, and a
// result turned into a record. The later ones append through RecordLog to files whose last line
// was cut short, first from one log and then from several processes at once, and read the file
// back line by line.
TEST(RecordTest, TimesAreRightPast2038AndBefore1970)
{
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},          {951782400, "2000-02-29T00:00:00Z"},
        {2147483647, "2038-01-19T03:14:07Z"}, {2147483648, "2038-01-19T03:14:08Z"},
        {4102444800, "2100-01-01T00:00:00Z"}, {253402300799, "9999-12-31T23:59:59Z"},
        {-1, "1969-12-31T23:59:59Z"},
    };
    // The rows sit on edges: 2147483648 is one past a signed 32-bit count, 2000 is a leap year
    // though 2100 is not, and -1 must step back to 23:59:59 of the day before.
    for (const auto& c : cases) EXPECT_EQ(station::FormatUtc(c.seconds), c.text) << c.seconds;
    const std::string now = station::UtcNow();
    ASSERT_EQ(now.size(), 20u) << now;
    // Comparing as text works because the fields have fixed widths and run from year to second, so
    // text order is time order.
    EXPECT_GE(now, "2024-01-01T00:00:00Z") << "the clock of this very run";
}

TEST(RecordTest, TextThatIsNotUtf8IsEscapedAndTheLineStaysJson)
{
    // The name ends in the first two bytes of a three-byte character. By default nlohmann's dump
    // throws on such bytes, so they must be escaped before the record is serialised.
    const nlohmann::json record = {{"file", "P\xff.fw"}, {"port", "1-1"}, {"name", "升级\xe5\x8d"}, {"n", 3}};
    const std::string line = station::RecordLine(record);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    const nlohmann::json back = nlohmann::json::parse(line);
    // Parsing has undone JSON's own escaping, so the value holds a literal backslash followed by
    // xFF.
    EXPECT_EQ(back["file"], "P\\xFF.fw");
    EXPECT_EQ(back["name"], "升级\\xE5\\x8D") << "valid parts kept, a cut character escaped byte by byte";
    EXPECT_EQ(back["n"], 3);
}

TEST(RecordTest, NoDeviceReachedIsNullNotEmpty)
{
    korvel::ProcedureResult result;
    result.outcome = korvel::Outcome::DeviceUnreachable;
    const nlohmann::json none = station::ResultRecord("", "", "firmware", result, 69, 2.0);
    EXPECT_TRUE(none["port"].is_null()) << none.dump();
    EXPECT_TRUE(none["serial"].is_null()) << none.dump();
    const nlohmann::json one = station::ResultRecord("1-1", "0001", "firmware", result, 69, 2.0);
    EXPECT_EQ(one["port"], "1-1");
    EXPECT_EQ(one["serial"], "0001");
}

TEST(RecordTest, AnAppendAfterATornLastLineStartsALineOfItsOwn)
{
    // A record cut short (a full disk, a worker killed mid-write) ends the
    // file without its newline; the next record must not join it.
    const std::string path = ::testing::TempDir() + "torn-records.jsonl";
    {
        // The inner scope closes the stream, so the torn text is on file before the log opens it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "{\"outcome\":{\"name\":\"success\"}}\n{\"outcome\":{\"na";
    }
    station::RecordLog log;
    std::string why;
    ASSERT_TRUE(log.Open(path, why)) << why;
    ASSERT_TRUE(log.Append({{"n", 1}}, why)) << why;
    ASSERT_TRUE(log.Append({{"n", 2}}, why)) << why;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One whole line, the torn one and two appended. A needless break before the second append
    // would make five.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "{\"outcome\":{\"na") << "the torn line is left as it was";
    EXPECT_EQ(nlohmann::json::parse(lines[2])["n"], 1);
    EXPECT_EQ(nlohmann::json::parse(lines[3])["n"], 2) << "no newline is added after a whole line";
    std::remove(path.c_str());
}

#if !defined(_WIN32)
TEST(RecordTest, ManyAppendersAfterATornTailLeaveOneBreakAndNoEmptyLine)
{
    // The tail's look and the write are one step: appenders that start at
    // once after a torn line add one line break between them, not one each.
    const std::string path = ::testing::TempDir() + "torn-many.jsonl";
    constexpr int kWriters = 8;
    constexpr int kEach = 20;
    for (int round = 0; round < 20; ++round) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << "{\"outcome\":{\"na";
        }
        // All of them released at once, each with its log open.
        int start[2];
        // The pipe is a starting gate: nothing is written to it, and readers block until every
        // copy of the write end is closed. Each child must therefore close its own copy, or it
        // would wait for itself forever.
        ASSERT_EQ(::pipe(start), 0);
        std::vector<pid_t> writers;
        for (int w = 0; w < kWriters; ++w) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(start[1]);
                station::RecordLog log;
                std::string why;
                // _exit leaves the child without running the exit handlers or flushing the stdio
                // buffers it inherited from the test process. The codes tell a failed open (1),
                // append (2) and gate (3) apart.
                if (!log.Open(path, why)) ::_exit(1);
                char go = 0;
                // Zero is end of file, which comes once the parent closes its write end after the
                // last fork.
                if (::read(start[0], &go, 1) != 0) ::_exit(3);
                for (int n = 0; n < kEach; ++n) {
                    if (!log.Append({{"w", w}, {"n", n}}, why)) ::_exit(2);
                }
                ::_exit(0);
            }
            writers.push_back(pid);
        }
        ::close(start[0]);
        ::close(start[1]);
        for (const pid_t pid : writers) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::ifstream in(path, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // 1 + 8 * 20 = 161. A missing break would join a record to the torn line and give 160; a
        // second break would give 162.
        ASSERT_EQ(lines.size(), 1u + kWriters * kEach) << "round " << round;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            ASSERT_FALSE(lines[i].empty()) << "round " << round << ", line " << i;
            // With exceptions off, a bad line parses to a discarded value, which is not an object,
            // so the check fails and prints the line instead of throwing.
            EXPECT_TRUE(nlohmann::json::parse(lines[i], nullptr, false).is_object()) << lines[i];
        }
    }
    std::remove(path.c_str());
}
#endif
