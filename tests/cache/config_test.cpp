// The configuration file: every message of both readers, byte for byte and in
// the order the checks run, the file constructors ending the process with it,
// the exceptions that leave them instead, and what a valid file builds.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adaptive/adaptive_cache.hpp"
#include "cache/cache_proxy.hpp"
#include "cache/config.hpp"
#include "cache/tessarin_cache.hpp"

namespace tessarin {
namespace {

using json = nlohmann::json;

// One scratch directory per test process. Death-test children re-run the test
// body and write the same files again; they find the parent's directory through
// the environment, so they leave nothing behind.
class ScratchDir {
public:
    // The directory is set up on the first call and lives until static destruction, so a process
    // that never asks for a path creates none.
    static const std::string& path() {
        static ScratchDir dir;
        return dir.path_;
    }

private:
    // Carries the directory's path from the parent test process to its death-test children.
    static constexpr const char* kVariable = "TESSARIN_CONFIG_TEST_DIR";

    ScratchDir() {
        // A child takes over the path and leaves owner_ false, so its exit cannot delete files the
        // parent still uses.
        if (const char* inherited = std::getenv(kVariable)) {
            path_ = inherited;
            return;
        }
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // finished name is read back from the same string.
        std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-config-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
        owner_ = true;
        // Set after the directory exists and before a death test can start a child, which then
        // inherits it.
        setenv(kVariable, path_.c_str(), 1);
    }
    // std::exit runs static destructors in a child as well, so ownership decides who removes the
    // directory.
    ~ScratchDir() {
        if (owner_) {
            // The overload with an error code does not report failure by throwing; an exception
            // leaving a destructor would end the process.
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }

    std::string path_;
    // True only in the process that created the directory.
    bool owner_ = false;
};

// The stream closes at the end of its statement, so the text is on disk before the path is
// returned. Binary mode keeps the byte count exact, which the size-limit test relies on, and a
// file of the same name is replaced.
std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = ScratchDir::path() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

// The example configuration, the package's default file.
json example() {
    // Parsed afresh on each call, so a test can edit its copy without affecting others. A file
    // that cannot be opened aborts the run, since the tests built on it would mean nothing.
    std::ifstream file(TESSARIN_EXAMPLE_CONFIG);
    if (!file.is_open()) std::abort();
    return json::parse(file);
}

// A JSON number written exactly as given (1024.0 rather than 1024, or more
// digits than the library prints): stored as a marked string, written verbatim.
json raw_number(const std::string& text) {
    // The text must not contain a '<' or a character that JSON escapes, or render would not find
    // it again.
    return "<raw>" + text + "</raw>";
}

// Dumps the configuration and then strips the quotes together with the markers: the string holding
// <raw>1e400</raw> comes out as the bare number 1e400. Strings without the markers keep their
// quotes.
std::string render(const json& config) {
    static const std::regex marked("\"<raw>([^<]*)</raw>\"");
    return std::regex_replace(config.dump(2), marked, "$1");
}

std::string write_config(const std::string& name, const json& config) {
    return write_file(name, render(config));
}

// The whole standard error of a child: exactly `message` and one newline.
std::string exact_line(const std::string& message) {
    // Messages contain brackets, dots and plus signs that a regular expression would interpret, so
    // these are escaped. The anchors at both ends make extra output fail, including the same
    // message printed twice.
    std::string pattern = "^";
    for (const char c : message) {
        if (std::strchr(".[]()*+?{}|^$\\", c) != nullptr) pattern += '\\';
        pattern += c;
    }
    return pattern + "\n$";
}

// Put in front of the JSON library's own text when reading a member fails. The texts that follow
// it are the library's wording, error number included.
const std::string kReadError = "ERROR: Failed to read cache config: ";
// What an absent member looks like: it is read as null, and converting null to a number fails. The
// rows that erase a numeric member expect this text.
const std::string kNumberIsNull = kReadError + "[json.exception.type_error.302] type must be number, but is null";
const std::string kNumberIsString = kReadError + "[json.exception.type_error.302] type must be number, but is string";

void use_threadsafe_death_tests() {
    // In this style the child starts the test program again and runs the test body up to the death
    // statement, instead of continuing from a fork. GoogleTest restores its flags after each test,
    // so each death test sets it anew.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

// ------------------------------------------------------------ failure table

enum class Reader { cache, controller };

// One row of the table: an edit that spoils the example configuration and the message it must
// produce.
struct Failure {
    // Serves as the test's name and as the file's name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    // Names the reader that refuses the file, which decides how the cache constructors are
    // expected to behave.
    Reader reader;
    std::function<void(json&)> edit;
    // The complete message, without the newline that follows it on standard error.
    std::string message;
};

// GoogleTest finds this by argument lookup and shows the row's name; without it the parameter
// would be printed as raw bytes.
void PrintTo(const Failure& failure, std::ostream* os) {
    *os << failure.name;
}

std::vector<Failure> failures() {
    // Returns a reference, so an assignment through it changes the configuration itself. The rows
    // capture it by value because they outlive this function.
    auto block = [](json& c, int i) -> json& { return c["blocks"][i]; };
    // Each row starts from the example: 1024 entries in 16 quanta, split 2, 8 and 6. Rows with one
    // fault fix a message; rows with two or more fix which check runs first, so reordering the
    // checks in a reader breaks them.
    return {
        // The cache reader's checks of "cache" and "count_min_sketch", in reading order:
        // the first failing one decides.
        {"QuantaTwelve", Reader::cache, [](json& c) { c["cache"]["num_of_quanta"] = 12; },
         "num_of_quanta is not a power of 2"},
        {"QuantaWrongBeforeCapacityWrong", Reader::cache,
         [](json& c) {
             // Both values are wrong and only the quanta are reported, so their check comes first.
             c["cache"]["num_of_quanta"] = 12;
             c["cache"]["capacity"] = 1000;
         },
         "num_of_quanta is not a power of 2"},
        {"QuantaZero", Reader::cache, [](json& c) { c["cache"]["num_of_quanta"] = 0; },
         "num_of_quanta is not a power of 2"},
        {"QuantaTwoToThe32PlusFour", Reader::cache, [](json& c) { c["cache"]["num_of_quanta"] = 4294967300ULL; },
         "num_of_quanta is not a power of 2"},
        {"QuantaWrongBeforeCapacityMissing", Reader::cache,
         [](json& c) {
             // A missing capacity would give the null message as soon as it is read. Getting the
             // quanta message shows that num_of_quanta is checked before capacity is even read.
             c["cache"]["num_of_quanta"] = 3;
             c["cache"].erase("capacity");
         },
         "num_of_quanta is not a power of 2"},
        {"CapacityThousand", Reader::cache, [](json& c) { c["cache"]["capacity"] = 1000; },
         "cache_capacity is not a power of 2"},
        {"CapacityMinusOne", Reader::cache, [](json& c) { c["cache"]["capacity"] = -1; },
         "cache_capacity is not a power of 2"},
        {"CapacityWrongBeforeSampleRateWrong", Reader::cache,
         [](json& c) {
             c["cache"]["capacity"] = 1000;
             c["cache"]["sample_rate"] = 3;
         },
         "cache_capacity is not a power of 2"},
        {"SampleRateThree", Reader::cache, [](json& c) { c["cache"]["sample_rate"] = 3; },
         "sample_rate is not a power of 2"},
        {"SampleRateZero", Reader::cache, [](json& c) { c["cache"]["sample_rate"] = 0; },
         "sample_rate is not a power of 2"},
        {"SampleRateWrongBeforeSeedMissing", Reader::cache,
         [](json& c) {
             // The same pattern further on: sample_rate is checked before seed is read.
             c["cache"]["sample_rate"] = 12;
             c["cache"].erase("seed");
         },
         "sample_rate is not a power of 2"},
        {"SeedMissing", Reader::cache, [](json& c) { c["cache"].erase("seed"); }, kNumberIsNull},
        {"AgingMultiplierMissing", Reader::cache, [](json& c) { c["cache"].erase("aging_window_multiplier"); },
         kNumberIsNull},
        {"SampleSizeMissing", Reader::cache, [](json& c) { c["cache"].erase("sample_size"); }, kNumberIsNull},
        {"CapacityAsString", Reader::cache, [](json& c) { c["cache"]["capacity"] = "1024"; }, kNumberIsString},
        {"CapacityAsBoolean", Reader::cache, [](json& c) { c["cache"]["capacity"] = true; },
         kReadError + "[json.exception.type_error.302] type must be number, but is boolean"},
        {"CacheMissing", Reader::cache, [](json& c) { c.erase("cache"); }, kNumberIsNull},
        {"CacheIsArray", Reader::cache, [](json& c) { c["cache"] = json::array(); },
         kReadError + "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
        {"SketchMissing", Reader::cache, [](json& c) { c.erase("count_min_sketch"); }, kNumberIsNull},
        {"ErrorAsString", Reader::cache, [](json& c) { c["count_min_sketch"]["error"] = "0.01"; }, kNumberIsString},
        // The sketch values: read both, then check, before any block.
        {"ErrorZero", Reader::cache, [](json& c) { c["count_min_sketch"]["error"] = 0; },
         "count_min_sketch error must be a finite number above 0 giving at most 4294967295 counters per row"},
        {"ErrorNegative", Reader::cache, [](json& c) { c["count_min_sketch"]["error"] = -0.5; },
         "count_min_sketch error must be a finite number above 0 giving at most 4294967295 counters per row"},
        {"ErrorTiny", Reader::cache, [](json& c) { c["count_min_sketch"]["error"] = 1e-300; },
         "count_min_sketch error must be a finite number above 0 giving at most 4294967295 counters per row"},
        {"ErrorGivingTwoToThe32Counters", Reader::cache,
         [](json& c) { c["count_min_sketch"]["error"] = raw_number("4.656612874e-10"); },
         "count_min_sketch error must be a finite number above 0 giving at most 4294967295 counters per row"},
        {"ProbabilityOne", Reader::cache, [](json& c) { c["count_min_sketch"]["probability"] = 1; },
         "count_min_sketch probability must be a finite number in [0, 1)"},
        {"ProbabilityNegative", Reader::cache, [](json& c) { c["count_min_sketch"]["probability"] = -0.1; },
         "count_min_sketch probability must be a finite number in [0, 1)"},
        {"ProbabilityAboveOne", Reader::cache, [](json& c) { c["count_min_sketch"]["probability"] = 1.5; },
         "count_min_sketch probability must be a finite number in [0, 1)"},
        {"ErrorWrongBeforeProbabilityWrong", Reader::cache,
         [](json& c) {
             // Both values can be read, and the error is then judged before the probability.
             c["count_min_sketch"]["error"] = 0;
             c["count_min_sketch"]["probability"] = 1;
         },
         "count_min_sketch error must be a finite number above 0 giving at most 4294967295 counters per row"},
        {"ErrorWrongButProbabilityMissing", Reader::cache,
         [](json& c) {
             // Here the missing probability wins over the bad error, because both members are read
             // before either is checked.
             c["count_min_sketch"]["error"] = 0;
             c["count_min_sketch"].erase("probability");
         },
         kNumberIsNull},
        {"QuantaWrongBeforeSketchWrong", Reader::cache,
         [](json& c) {
             // The "cache" section is finished before the sketch values are judged.
             c["cache"]["num_of_quanta"] = 12;
             c["count_min_sketch"]["probability"] = 1;
         },
         "num_of_quanta is not a power of 2"},
        {"SketchWrongBeforeUnknownType", Reader::cache,
         [block](json& c) {
             // The sketch values are judged before the first block's type is looked up.
             c["count_min_sketch"]["error"] = 0;
             block(c, 0)["type"] = "FIFO";
         },
         "count_min_sketch error must be a finite number above 0 giving at most 4294967295 counters per row"},
        // The cache reader's checks of "blocks", block by block.
        {"InitialQuantaSeventeenAtTwo", Reader::cache, [block](json& c) { block(c, 2)["initial_quanta"] = 17; },
         "The initial quanta of 2 is not valid"},
        {"UpperCaseType", Reader::cache, [block](json& c) { block(c, 2)["type"] = "FIFO"; },
         "ERROR: Unknown block type: FIFO"},
        {"EmptyType", Reader::cache, [block](json& c) { block(c, 1)["type"] = ""; }, "ERROR: Unknown block type: "},
        {"TooManyQuantaBeforeUnknownType", Reader::cache,
         [block](json& c) {
             // Within one block the range check, 17 against 16 quanta, comes before the type name
             // is looked up.
             block(c, 1)["type"] = "FIFO";
             block(c, 1)["initial_quanta"] = 17;
         },
         "The initial quanta of 1 is not valid"},
        {"EarlierBlockDecides", Reader::cache,
         [block](json& c) {
             // Block 0 is dealt with completely, its type included, before the quanta of block 1
             // are judged.
             block(c, 0)["type"] = "mru";
             block(c, 1)["initial_quanta"] = 17;
         },
         "ERROR: Unknown block type: mru"},
        {"TypeAsNumber", Reader::cache, [block](json& c) { block(c, 0)["type"] = 5; },
         kReadError + "[json.exception.type_error.302] type must be string, but is number"},
        {"TypeMissing", Reader::cache, [block](json& c) { block(c, 1).erase("type"); },
         kReadError + "[json.exception.type_error.302] type must be string, but is null"},
        {"InitialQuantaMissingBeforeTypeRead", Reader::cache,
         [block](json& c) {
             // The type is a string, so it converts, and the missing quanta fail before the
             // unknown name matters. With the next row, where both members are missing and the
             // type is reported, the order is: convert type, convert initial_quanta, check the
             // range, look up the name.
             block(c, 1).erase("initial_quanta");
             block(c, 1)["type"] = "FIFO";
         },
         kNumberIsNull},
        {"BothMembersMissing", Reader::cache, [block](json& c) { block(c, 0) = json::object(); },
         kReadError + "[json.exception.type_error.302] type must be string, but is null"},
        {"DefinitionNotAnObject", Reader::cache, [block](json& c) { block(c, 1) = 3; },
         kReadError + "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
        {"BlocksAsObjectWithMembers", Reader::cache,
         [](json& c) {
             // Definitions are fetched by number, which a JSON object with members does not allow.
             // An empty object gives nothing to fetch, so the cache reader accepts that one.
             c["blocks"] = json{{"first", {{"type", "fifo"}, {"initial_quanta", 16}}}};
         },
         kReadError + "[json.exception.type_error.305] cannot use operator[] with a numeric argument with object"},
        {"BlocksAsNumber", Reader::cache, [](json& c) { c["blocks"] = 7; },
         kReadError + "[json.exception.type_error.305] cannot use operator[] with a numeric argument with number"},
        {"TopLevelNull", Reader::cache, [](json& c) { c = nullptr; }, kNumberIsNull},
        // The controller's checks: the cache constructors accept these files.
        {"OneBlock", Reader::controller,
         [](json& c) {
             // One definition holding all 16 quanta makes the count and the sum agree, so only the
             // minimum of two blocks is broken.
             c["cache"]["num_of_blocks"] = 1;
             c["blocks"] = json::array({{{"type", "fifo"}, {"initial_quanta", 16}}});
         },
         "num_of_blocks must be 2 or higher"},
        {"ZeroBlocks", Reader::controller, [](json& c) { c["cache"]["num_of_blocks"] = 0; },
         "num_of_blocks must be 2 or higher"},
        {"OneBlockBeforeQuantaSum", Reader::controller,
         [block](json& c) {
             // Three rules are broken: one block is below the minimum, it does not match three
             // definitions, and 2 + 8 + 5 = 15 is not 16. The minimum is reported first.
             c["cache"]["num_of_blocks"] = 1;
             block(c, 2)["initial_quanta"] = 5;
         },
         "num_of_blocks must be 2 or higher"},
        {"NumOfBlocksMissing", Reader::controller, [](json& c) { c["cache"].erase("num_of_blocks"); }, kNumberIsNull},
        {"NumOfBlocksMinusOne", Reader::controller, [](json& c) { c["cache"]["num_of_blocks"] = -1; },
         "mismatch between the number of blocks and their definitions"},
        {"FourBlocksDeclared", Reader::controller, [](json& c) { c["cache"]["num_of_blocks"] = 4; },
         "mismatch between the number of blocks and their definitions"},
        {"BlocksEmptyArray", Reader::controller, [](json& c) { c["blocks"] = json::array(); },
         "mismatch between the number of blocks and their definitions"},
        {"BlocksEmptyObject", Reader::controller, [](json& c) { c["blocks"] = json::object(); },
         "mismatch between the number of blocks and their definitions"},
        {"BlocksAbsent", Reader::controller, [](json& c) { c.erase("blocks"); },
         "mismatch between the number of blocks and their definitions"},
        {"CountMismatchBeforeQuantaSum", Reader::controller,
         [block](json& c) {
             // Two declared against three defined, with a sum of 15: the count is compared before
             // the quanta are added up.
             c["cache"]["num_of_blocks"] = 2;
             block(c, 2)["initial_quanta"] = 5;
         },
         "mismatch between the number of blocks and their definitions"},
        {"CounterBitsEight", Reader::cache, [](json& c) { c["count_min_sketch"]["counter_bits"] = 8; },
         "count_min_sketch counter_bits must be 16 or 32"},
        {"CounterBitsAsString", Reader::cache, [](json& c) { c["count_min_sketch"]["counter_bits"] = "16"; },
         "count_min_sketch counter_bits must be 16 or 32"},
        {"CounterBitsFractional", Reader::cache, [](json& c) { c["count_min_sketch"]["counter_bits"] = 16.5; },
         "count_min_sketch counter_bits must be 16 or 32"},
        {"PrepareSourceOnlyAsNumber", Reader::cache, [](json& c) { c["cache"]["prepare_source_only"] = 1; },
         kReadError + "[json.exception.type_error.302] type must be boolean, but is number"},
        {"MoveEntriesNegative", Reader::cache, [](json& c) { c["cache"]["move_entries_per_request"] = -1; },
         "cache.move_entries_per_request must be a whole number of at least 0"},
        {"MoveEntriesFractional", Reader::cache, [](json& c) { c["cache"]["move_entries_per_request"] = 1.5; },
         "cache.move_entries_per_request must be a whole number of at least 0"},
        {"MoveEntriesAsString", Reader::cache, [](json& c) { c["cache"]["move_entries_per_request"] = "4"; },
         "cache.move_entries_per_request must be a whole number of at least 0"},
        {"QuantaAddUpToFifteen", Reader::controller, [block](json& c) { block(c, 2)["initial_quanta"] = 5; },
         "the total quanta isn't the same as the num_of_quanta"},
        {"DecisionMultiplierMissing", Reader::controller,
         [](json& c) { c["cache"].erase("decision_window_multiplier"); }, kNumberIsNull},
        {"DecisionMultiplierAsString", Reader::controller,
         [](json& c) { c["cache"]["decision_window_multiplier"] = "4"; }, kNumberIsString},
    };
}

class ConfigFailure : public ::testing::TestWithParam<Failure> {
protected:
    // Must run before the death statements in the test body, which read the flag when they are
    // reached.
    void SetUp() override { use_threadsafe_death_tests(); }
};

// Runs one row through several entry points. The check function returns the message, while the
// file constructors print it and end the process with status 1, and the wording must be the same
// in each.
TEST_P(ConfigFailure, EndsTheProcessWithItsMessageAndIsReportedByTheCheck) {
    const Failure& failure = GetParam();
    json config = example();
    failure.edit(config);
    // Each row writes a file of its own, and a child writes the same bytes to the same path again
    // when it re-runs this body.
    const std::string path = write_config(std::string(failure.name) + ".json", config);

    // The check reports by return value and lets the process go on; an empty string means the file
    // is accepted.
    EXPECT_EQ(check_config_file(path), failure.message);
    // The main cache reads first, so a cache check's message comes out once.
    EXPECT_EXIT(AdaptiveTessarinCache{path}, ::testing::ExitedWithCode(1), exact_line(failure.message));
    // The proxy builds a sampled cache from the file without the controller, so it shows the cache
    // reader's message by itself.
    if (failure.reader == Reader::cache) {
        EXPECT_EXIT(TessarinCacheProxy{path}, ::testing::ExitedWithCode(1), exact_line(failure.message));
    } else {
        // Neither form of the cache reader checks what only the controller reads.
        EXPECT_NO_THROW(TessarinCache{path});
        // The extra parentheses keep the macro from splitting its argument at the comma. The flag
        // true selects the sampled form.
        EXPECT_NO_THROW((TessarinCache{true, path}));
    }
}

// The generator turns the row's name into the suffix of the test name, so a failing row can be
// selected by name.
INSTANTIATE_TEST_SUITE_P(Table, ConfigFailure, ::testing::ValuesIn(failures()),
                         [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

TEST(ConfigFile, MissingFileIsReportedOnceWithItsPath) {
    use_threadsafe_death_tests();
    // The directory does not exist either, so opening fails whatever the user's rights. The space
    // shows that the path is printed as given, without quoting.
    const std::string path = ScratchDir::path() + "/no such dir/config.json";
    const std::string message = "ERROR: Failed to open config file: " + path;
    EXPECT_EQ(check_config_file(path), message);
    EXPECT_EXIT(TessarinCache{path}, ::testing::ExitedWithCode(1), exact_line(message));
    // The adaptive cache builds more than one cache from the same path, yet the line must appear
    // once: the first failed open ends the process.
    EXPECT_EXIT(AdaptiveTessarinCache{path}, ::testing::ExitedWithCode(1), exact_line(message));
}

// The reader's bounds: a file is read up to 1 MiB and no further (a device
// that never ends included), and arrays and objects nest at most 64 deep. At
// each bound the file is accepted; past it, refused with the message that
// every entry point shows. The text reader applies the depth bound too.
TEST(ConfigFile, SizeAndNestingAreBoundedAtOneMebibyteAnd64Levels) {
    use_threadsafe_death_tests();
    // The compact form, so its length is the starting point for padding a file to an exact size.
    const std::string valid = example().dump();
    // The example with a member `levels` deep counting the top-level object.
    const auto nested = [&](std::size_t levels) {
        // Drops the closing brace, appends the member and closes the object again. The top-level
        // object is level one, so 64 levels means 63 opening brackets.
        return valid.substr(0, valid.size() - 1) + ",\"deep\":" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    const std::string too_deep = "the configuration nests arrays and objects more than 64 levels deep";
    const auto too_large = [](const std::string& path) {
        return "ERROR: Failed to read config file: " + path +
               " (larger than 1 MiB, the size limit of a configuration file)";
    };
    // The two flags select the expected outcome; too_deep tells the two kinds of refusal apart.
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
        bool too_deep;
    };
    // Trailing spaces are legal JSON, so padding changes the size and nothing else: the file of
    // exactly kMaxConfigBytes passes and one more byte is refused. The case of 100000 levels must
    // end in the same message as 65, however far past the bound it goes.
    const std::vector<Case> cases = {
        {"64_levels", nested(64), true, false},
        {"65_levels", nested(65), false, true},
        {"100000_levels", nested(100000), false, true},
        {"one_mebibyte", valid + std::string(kMaxConfigBytes - valid.size(), ' '), true, false},
        {"one_byte_more", valid + std::string(kMaxConfigBytes + 1 - valid.size(), ' '), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_file(c.name + ".json", c.text);
        // An accepted file has the empty message. Only the size message names the path.
        const std::string message = c.accepted ? "" : c.too_deep ? too_deep : too_large(path);
        EXPECT_EQ(check_config_file(path), message);
        if (c.accepted) {
            EXPECT_NO_THROW(AdaptiveTessarinCache{path});
        } else {
            EXPECT_EXIT(AdaptiveTessarinCache{path}, ::testing::ExitedWithCode(1), exact_line(message));
        }
        // The text reader has no file behind it and throws ConfigError instead of ending the
        // process, so the test can catch it directly.
        if (c.too_deep) {
            try {
                read_settings_text(c.text);
                // Reached only when the call returns normally, so a missing exception does not
                // pass unnoticed.
                ADD_FAILURE() << "no error";
            } catch (const ConfigError& e) {
                EXPECT_EQ(e.what(), too_deep);
            }
        }
    }
    // The device delivers bytes without end and reports no useful size, so the limit has to be
    // applied while reading. Systems without it skip the line.
    if (std::filesystem::exists("/dev/zero")) EXPECT_EQ(check_config_file("/dev/zero"), too_large("/dev/zero"));
}

// --------------------------------------------- exceptions instead of exits

template <typename Exception, typename Build>
[[noreturn]] void exit_zero_when_it_throws(Build build) {
    // Runs in a death-test child and turns the outcome into an exit status: 0 for the expected
    // exception, 3 for another one, 2 for none. Status 1 stays distinct, since that is what a
    // configuration message ends with.
    try {
        build();
    } catch (const Exception&) {
        std::exit(0);
    } catch (...) {
        std::exit(3);
    }
    std::exit(2);
}

TEST(ConfigFile, InvalidJsonThrowsTheParseErrorAndWritesNothing) {
    use_threadsafe_death_tests();
    // The valid text is the base of three cases, so what is added to it is the sole reason for the
    // refusal.
    const std::string valid = example().dump();
    // Strict JSON allows neither empty input, nor comments, nor anything but whitespace after the
    // first value.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"empty", ""},
        {"comment", "// settings\n" + valid},
        {"second_value", valid + "\n{}"},
        {"trailing_number", valid + " 1"},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        const std::string path = write_file(name + ".json", text);
        // The library's own text is kept and compared with the check's answer, which here carries
        // no prefix. The test therefore follows the library's wording instead of fixing it.
        std::string thrown;
        try {
            TessarinCache cache(path);
            ADD_FAILURE() << "no exception";
        } catch (const json::parse_error& e) {
            thrown = e.what();
        }
        EXPECT_EQ(check_config_file(path), thrown);
        // The pattern for empty output shows that the exception leaves the constructor without a
        // line being written first.
        EXPECT_EXIT(exit_zero_when_it_throws<json::parse_error>([&] { AdaptiveTessarinCache cache(path); }),
                    ::testing::ExitedWithCode(0), "^$");
    }
}

TEST(ConfigFile, TopLevelValueOtherThanObjectOrNullThrowsTheTypeError) {
    use_threadsafe_death_tests();
    // Looking up a member by name in an array, a string or a number is a type error that escapes
    // here, whereas the same error inside "cache" becomes a message. A top-level null reads as an
    // object without members, so it belongs to the failure table.
    for (const std::string text : {"[1, 2]", "\"config\"", "3"}) {
        SCOPED_TRACE(text);
        const std::string path = write_file("top_level.json", text);
        EXPECT_THROW(TessarinCache{path}, json::type_error);
        EXPECT_THROW((TessarinCache{true, path}), json::type_error);
        EXPECT_EXIT(exit_zero_when_it_throws<json::type_error>([&] { AdaptiveTessarinCache cache(path); }),
                    ::testing::ExitedWithCode(0), "^$");
    }
}

// The library refuses a number beyond the range of a double while parsing, so
// no non-finite value ever reaches the checks.
TEST(ConfigFile, NumberBeyondDoubleRangeThrowsTheLibraryError) {
    use_threadsafe_death_tests();
    json config = example();
    // A double ends near 1.8e308, so 1e400 cannot be stored in the json value and has to be
    // written as raw text.
    config["count_min_sketch"]["error"] = raw_number("1e400");
    const std::string path = write_config("overflow.json", config);
    EXPECT_THROW(TessarinCache{path}, json::out_of_range);
    EXPECT_EXIT(exit_zero_when_it_throws<json::out_of_range>([&] { AdaptiveTessarinCache cache(path); }),
                ::testing::ExitedWithCode(0), "^$");
}

// ------------------------------------------------------------- valid files

TEST(ConfigFile, ExampleBuildsTheDescribedCaches) {
    const std::string path = write_config("example.json", example());
    ASSERT_EQ(check_config_file(path), "");

    // The decision window is capacity times its multiplier, 1024 * 4 = 4096, and the report lists
    // the blocks in file order with their quanta.
    AdaptiveTessarinCache adaptive(path);
    EXPECT_EQ(adaptive.get_current_config(), "FIFO: 2, ALRU: 8, CostAwareLFU: 6\n");
    EXPECT_EQ(adaptive.get_decision_window(), 4096u);
    EXPECT_EQ(adaptive.capacity(), 1024u);
    EXPECT_EQ(adaptive.ghosts().size(), 6u);

    TessarinCache main_copy = adaptive.main();  // an exact copy, whose blocks can be inspected
    // 1024 entries over 16 quanta give 64 per quantum.
    EXPECT_EQ(main_copy.get_quantum_size(), 64u);
    EXPECT_EQ(main_copy.get_num_of_quanta(), 16u);
    EXPECT_EQ(main_copy.get_aging_window(), 10240u);
    EXPECT_EQ(main_copy.get_sketch().get_width(), 200u);
    EXPECT_EQ(main_copy.get_sketch().get_depth(), 7u);
    const std::vector<std::string> names = {"FIFO", "ALRU", "CostAwareLFU"};
    // Quanta times 64: 2, 8 and 6 quanta make 128, 512 and 384, together the full 1024.
    const std::vector<std::uint64_t> main_capacities = {128, 512, 384};
    ASSERT_EQ(main_copy.get_num_blocks(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(main_copy.block(i).get_type(), names[i]);
        EXPECT_EQ(main_copy.block(i).capacity(), main_capacities[i]);
    }

    // The same file read in the sampled form.
    TessarinCache shadow(true, path);
    EXPECT_EQ(shadow.capacity(), 1024u);  // the sampled form keeps the full capacity
    // The main quantum of 64 divided by the sample rate 8. The aging window below is not divided
    // and equals that of the main cache.
    EXPECT_EQ(shadow.get_quantum_size(), 8u);
    EXPECT_EQ(shadow.get_aging_window(), 10240u);
    EXPECT_EQ(shadow.get_current_config(), "FIFO: 2, ALRU: 8, CostAwareLFU: 6\n");
    // Quanta times 8, which adds up to 128 entries really held, an eighth of what capacity()
    // reports.
    const std::vector<std::uint64_t> shadow_capacities = {16, 64, 48};
    ASSERT_EQ(shadow.get_num_blocks(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(shadow.block(i).capacity(), shadow_capacities[i]);
    // The proxy's file constructor builds the sampled form too.
    EXPECT_EQ(TessarinCacheProxy(path).wrapped().get_quantum_size(), 8u);
}

TEST(ConfigFile, ReportFollowsAQuantumMove) {
    TessarinCache cache(write_config("example.json", example()));
    // The source comes first and the destination second: block 2 goes from 6 quanta to 5 and block
    // 0 from 2 to 3. At 64 entries each that is 320 and 192.
    cache.move_quantum(2, 0);
    EXPECT_EQ(cache.get_current_config(), "FIFO: 3, ALRU: 8, CostAwareLFU: 5\n");
    EXPECT_EQ(cache.block(0).capacity(), 192u);
    EXPECT_EQ(cache.block(2).capacity(), 320u);
}

TEST(ConfigFile, CapacityWithAFractionIsTruncated) {
    // The fraction is cut off before the power-of-two check, so 1024.9 passes as 1024 instead of
    // being refused.
    for (const char* capacity : {"1024.0", "1024.9"}) {
        SCOPED_TRACE(capacity);
        json config = example();
        config["cache"]["capacity"] = raw_number(capacity);
        const std::string path = write_config("fraction.json", config);
        EXPECT_EQ(check_config_file(path), "");
        TessarinCache cache(path);
        EXPECT_EQ(cache.capacity(), 1024u);
        EXPECT_EQ(cache.get_quantum_size(), 64u);
    }
}

TEST(ConfigFile, QuantumSizeZeroIsAcceptedAndHoldsNothing) {
    json config = example();
    config["cache"]["capacity"] = 8;  // 8 / 16 quanta
    const std::string path = write_config("tiny.json", config);
    // Integer division gives quanta of no entries, and the checks accept that. The rest of the
    // test shows that such a cache stays usable: inserts leave it empty and lookups find nothing.
    ASSERT_EQ(check_config_file(path), "");

    AdaptiveTessarinCache adaptive(path);
    EXPECT_EQ(adaptive.main().get_quantum_size(), 0u);
    EXPECT_EQ(adaptive.shadow().wrapped().get_quantum_size(), 0u);
    for (std::uint64_t key = 1; key <= 40; ++key) adaptive.insert(key, {1.0, 1});
    EXPECT_EQ(adaptive.size(), 0u);
    EXPECT_TRUE(adaptive.keys().empty());
    EXPECT_FALSE(adaptive.contains(1));
    // Popping from an empty cache returns a pair with key 0, so that key alone does not prove that
    // something was removed.
    EXPECT_EQ(adaptive.popitem().first, 0u);
}

TEST(ConfigFile, ShadowQuantumSizeZeroLeavesTheMainCacheWorking) {
    json config = example();
    // Dividing 64 by 128 leaves the shadow no room, while the main cache keeps its full quanta
    // because the rate does not apply to it.
    config["cache"]["sample_rate"] = 128;  // 64 entries per quantum / 128
    const std::string path = write_config("sparse_shadow.json", config);
    ASSERT_EQ(check_config_file(path), "");

    AdaptiveTessarinCache adaptive(path);
    EXPECT_EQ(adaptive.main().get_quantum_size(), 64u);
    EXPECT_EQ(adaptive.shadow().wrapped().get_quantum_size(), 0u);
    // More inserts than places: the main cache fills to 1024, and the shadow cannot hold a key
    // whichever ones reach it.
    for (std::uint64_t key = 1; key <= 2000; ++key) adaptive.insert(key, {1.0, 1});
    EXPECT_EQ(adaptive.size(), 1024u);
    EXPECT_EQ(adaptive.shadow().size(), 0u);
}

TEST(ConfigFile, BoundaryValuesThatPass) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
    };
    // Each case sits on the accepted side of a limit. The last digits of the error matter:
    // 4.656612874703696e-10 gives 2^32 - 1 counters and passes, while the failure table's
    // 4.656612874e-10 gives 2^32 and is refused.
    const std::vector<Case> cases = {
        {"quanta 2^31",
         [](json& c) {
             c["cache"]["num_of_quanta"] = 2147483648ULL;
             // The other two blocks keep 8 + 6 = 14 quanta, so the first takes the remainder and
             // the sum still matches.
             c["blocks"][0]["initial_quanta"] = 2147483648ULL - 14;
         }},
        {"quanta 2^32",
         [](json& c) {
             // Cut to 32 bits this would be 0, so passing needs the full 64-bit value. The failure
             // table has the counterpart: 2^32 + 4 would pass as 4 if it were cut.
             c["cache"]["num_of_quanta"] = 4294967296ULL;
             c["blocks"][0]["initial_quanta"] = 4294967296ULL - 14;
         }},
        {"capacity -2^63 wraps to 2^63", [](json& c) { c["cache"]["capacity"] = INT64_MIN; }},
        {"one block holds every quantum",
         [](json& c) {
             // A block may take all 16 quanta and others none; the range check refuses 17 and the
             // sum is 16.
             c["blocks"][0]["initial_quanta"] = 16;
             c["blocks"][1]["initial_quanta"] = 0;
             c["blocks"][2]["initial_quanta"] = 0;
         }},
        {"error giving 2^32 - 1 counters",
         [](json& c) { c["count_min_sketch"]["error"] = raw_number("4.656612874703696e-10"); }},
        {"probability 0", [](json& c) { c["count_min_sketch"]["probability"] = 0; }},
        {"prepare_source_only true", [](json& c) { c["cache"]["prepare_source_only"] = true; }},
        {"prepare_source_only false", [](json& c) { c["cache"]["prepare_source_only"] = false; }},
        {"move_entries_per_request 0", [](json& c) { c["cache"]["move_entries_per_request"] = 0; }},
        {"move_entries_per_request 2^64 - 1",
         [](json& c) { c["cache"]["move_entries_per_request"] = 18446744073709551615ULL; }},
        {"unknown members",
         [](json& c) {
             // Members the readers do not know are skipped at the top level and inside both
             // sections, whatever their type.
             c["comment"] = "ignored";
             c["cache"]["colour"] = "blue";
             c["count_min_sketch"]["width"] = "ignored";
         }},
    };
    // Only the check is called, so a capacity of 2^63 or 2^32 quanta is judged without this test
    // constructing a cache of that size.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        json config = example();
        test.edit(config);
        EXPECT_EQ(check_config_file(write_config("boundary.json", config)), "");
    }
}

TEST(ConfigFile, MoveOptionsAreOptionalAndOff) {
    json config = example();
    // read_cache_settings takes the parsed value, so these tests need no file. The example names
    // neither option, which makes these the defaults.
    EXPECT_FALSE(read_cache_settings(config).prepare_source_only);
    EXPECT_EQ(read_cache_settings(config).move_entries_per_request, 0u);
    config["cache"]["prepare_source_only"] = true;
    config["cache"]["move_entries_per_request"] = 4;
    EXPECT_TRUE(read_cache_settings(config).prepare_source_only);
    EXPECT_EQ(read_cache_settings(config).move_entries_per_request, 4u);
}

TEST(ConfigFile, AdmissionIsOptionalAndAdmitsTies) {
    json config = example();
    // Leaving the member out means the same as "ties". A word other than the two known ones is an
    // error rather than a fall-back to the default.
    EXPECT_FALSE(read_cache_settings(config).strict_admission);
    config["cache"]["admission"] = "strict";
    EXPECT_TRUE(read_cache_settings(config).strict_admission);
    config["cache"]["admission"] = "ties";
    EXPECT_FALSE(read_cache_settings(config).strict_admission);
    config["cache"]["admission"] = "sometimes";
    // With parsed input the refusal is an exception; ending the process is left to the file
    // constructors.
    EXPECT_THROW(read_cache_settings(config), ConfigError);
}

TEST(ConfigFile, CounterBitsAreOptionalAndReachEverySketch) {
    json config = example();
    // Counters are 32 bits wide unless the file says otherwise.
    EXPECT_EQ(read_cache_settings(config).counter_bits, 32u);
    EXPECT_EQ(TessarinCache(read_cache_settings(config), CacheForm::main).get_sketch().get_counter_bits(), 32u);
    config["count_min_sketch"]["counter_bits"] = 16;
    const CacheSettings narrow = read_cache_settings(config);
    // The width is taken over by the main and the sampled form alike, so both count with the same
    // limit.
    for (const CacheForm form : {CacheForm::main, CacheForm::sampled})
        EXPECT_EQ(TessarinCache(narrow, form).get_sketch().get_counter_bits(), 16u);
}

TEST(ConfigFile, SmallValuesBuildWorkingCaches) {
    json config = example();
    // With probability 0 the sketch has no rows, and the multiplier 0 gives an aging window of 0.
    // The cache must still be constructed and accept inserts.
    config["count_min_sketch"]["probability"] = 0;
    config["cache"]["aging_window_multiplier"] = 0;
    // The first block owns all 16 quanta. The two empty blocks stay in the chain and appear in the
    // report with 0.
    config["blocks"] = json::array({{{"type", "fifo"}, {"initial_quanta", 16}},
                                    {{"type", "cost_aware_lfu"}, {"initial_quanta", 0}},
                                    {{"type", "alru"}, {"initial_quanta", 0}}});
    TessarinCache cache(write_config("small.json", config));
    EXPECT_EQ(cache.get_sketch().get_depth(), 0u);
    EXPECT_EQ(cache.get_aging_window(), 0u);
    EXPECT_EQ(cache.get_current_config(), "FIFO: 16, CostAwareLFU: 0, ALRU: 0\n");
    // 1100 inserts into 1024 places fill the cache exactly. Counting starts at 0, so key 0 is
    // stored like the others.
    for (std::uint64_t key = 0; key < 1100; ++key) cache.insert_item(key, 1.0, 1);
    EXPECT_EQ(cache.size(), 1024u);
}

TEST(ConfigFile, CacheWithoutBlocksReportsANewlineAlone) {
    // The three ways to have no blocks: an empty array, an empty object and no member at all, for
    // which the null value stands in.
    for (const json blocks : {json::array(), json::object(), json()}) {
        SCOPED_TRACE(blocks.dump());
        json config = example();
        // A null here means erase the member, so the file really lacks it.
        if (blocks.is_null()) config.erase("blocks");
        else config["blocks"] = blocks;
        // The cache reader does not compare the definitions with num_of_blocks, so the cache is
        // built; the controller refuses these files.
        TessarinCache cache(write_config("no_blocks.json", config));
        EXPECT_EQ(cache.get_num_blocks(), 0u);
        EXPECT_EQ(cache.get_current_config(), "\n");
        // With no block to take it, the inserted entry is dropped without an error.
        cache.insert_item(1, 1.0, 1);
        EXPECT_FALSE(cache.contains(1));
    }
}

// ------------------------------------------------------ the controller's reader

TEST(ControllerReader, UnopenableFileIsTheConfigWarningWhateverThePath) {
    try {
        // This reader's message is fixed and names a file other than the one asked for, so callers
        // cannot learn the path from it. The cache constructors print the path instead.
        read_controller_file(ScratchDir::path() + "/settings-that-do-not-exist.json");
        ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_STREQ(e.what(), "Warning: config.json not found");
    }
}

TEST(ControllerReader, ParseErrorsAreReadFailures) {
    // A complete second value after the first makes the text invalid.
    const std::string text = example().dump() + " []";
    // The expected text is taken from the library itself, so only the prefix is fixed by this
    // test.
    std::string library_text;
    try {
        const json ignored = json::parse(text);
    } catch (const json::parse_error& e) {
        library_text = e.what();
    }
    ASSERT_FALSE(library_text.empty());
    try {
        read_controller_file(write_file("trailing.json", text));
        ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
        // This reader wraps a parse error in ConfigError with the read-failure prefix, while the
        // file constructors let the library's exception through unchanged.
        EXPECT_EQ(e.what(), kReadError + library_text);
    }
}

// Cases the cache reader would stop first; the controller's own checks still hold.
TEST(ControllerReader, OwnChecks) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::string message;
    };
    // As in the failure table, cases with two faults fix the order of the checks. The last case
    // depends on the library counting a string as one element, which does not match the three
    // declared blocks.
    const std::vector<Case> cases = {
        {"sample rate three", [](json& c) { c["cache"]["sample_rate"] = 3; }, "the sample_rate must be a power of two"},
        {"quanta sum before sample rate",
         [](json& c) {
             // 3 + 8 + 6 = 17 is not 16, and that is reported before the sample rate is judged.
             c["cache"]["sample_rate"] = 3;
             c["blocks"][0]["initial_quanta"] = 3;
         },
         "the total quanta isn't the same as the num_of_quanta"},
        {"capacity read before num_of_blocks",
         [](json& c) {
             // One block is below the minimum, but capacity is read before that check and fails
             // first.
             c["cache"].erase("capacity");
             c["cache"]["num_of_blocks"] = 1;
         },
         kNumberIsNull},
        {"quanta sum before seed",
         [](json& c) {
             // The quanta are added up before seed is read, so the missing seed goes unreported.
             c["cache"].erase("seed");
             c["blocks"][0]["initial_quanta"] = 3;
         },
         "the total quanta isn't the same as the num_of_quanta"},
        {"decision multiplier before sample rate",
         [](json& c) {
             // The multiplier is converted before the sample rate is judged, so its type error
             // comes first.
             c["cache"]["sample_rate"] = 3;
             c["cache"]["decision_window_multiplier"] = "4";
         },
         kNumberIsString},
        {"definition without initial_quanta", [](json& c) { c["blocks"][1].erase("initial_quanta"); }, kNumberIsNull},
        {"definition without type", [](json& c) { c["blocks"][1].erase("type"); },
         kReadError + "[json.exception.type_error.302] type must be string, but is null"},
        {"blocks as an object of definitions",
         [](json& c) {
             // This reader walks the members of an object as definitions, and 10 + 6 = 16 makes
             // the sum right. The cache reader refuses the same shape because it asks for elements
             // by number.
             c["cache"]["num_of_blocks"] = 2;
             c["blocks"] = json{{"a", {{"type", "fifo"}, {"initial_quanta", 10}}},
                                {"b", {{"type", "alru"}, {"initial_quanta", 6}}}};
         },
         ""},
        {"blocks as a string", [](json& c) { c["blocks"] = "abc"; },
         "mismatch between the number of blocks and their definitions"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        json config = example();
        test.edit(config);
        const std::string path = write_config("controller.json", config);
        // Stays empty when the file is accepted, which is what the case expecting an empty text
        // compares with.
        std::string message;
        try {
            // An exception other than ConfigError is not caught and fails the test.
            read_controller_file(path);
        } catch (const ConfigError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, test.message);
    }
}

// Integers accept any JSON number: truncated toward zero, taken modulo 2^64.
TEST(ControllerReader, IntegerConversion) {
    // Truncation comes before wrapping: -0.5 becomes 0, while -1.5 becomes -1 and then 2^64 - 1.
    // The same rule explains the table row with num_of_blocks -1, which passes the minimum of 2
    // and fails at the count.
    const std::vector<std::pair<const char*, std::uint64_t>> cases = {
        {"42", 42},
        {"1024.0", 1024},
        {"1024.9", 1024},
        {"-0.5", 0},
        {"-1", UINT64_MAX},
        {"-1.5", UINT64_MAX},
        {"1e3", 1000},
        {"18446744073709551615", UINT64_MAX},
        {"1e19", 10000000000000000000ULL},
        {"2e19", 1553255926290448384ULL},  // 2e19 - 2^64
        {"-9223372036854775808", 9223372036854775808ULL},
        {"-1e19", 8446744073709551616ULL},  // 2^64 - 1e19
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        json config = example();
        // The seed comes back as converted for each of these values, so it shows the conversion
        // directly. Raw text keeps the spelling, so 1e3 and 1024.0 reach the parser as written.
        config["cache"]["seed"] = raw_number(text);
        EXPECT_EQ(read_controller_file(write_config("seed.json", config)).seed, expected);
    }
}

TEST(ControllerReader, DecisionWindowIsAWrappingProduct) {
    json config = example();
    config["cache"]["capacity"] = 9223372036854775808ULL;  // 2^63
    // 3 * 2^63 is 2^64 + 2^63, and modulo 2^64 that leaves 2^63, the same as the capacity alone.
    config["cache"]["decision_window_multiplier"] = 3;
    const ControllerSettings settings = read_controller_file(write_config("window.json", config));
    EXPECT_EQ(settings.decision_window, 9223372036854775808ULL);
    // These two come unchanged from the example, which shows that the edits above did not disturb
    // the rest of the settings.
    EXPECT_EQ(settings.num_of_blocks, 3u);
    EXPECT_EQ(settings.sample_rate, 8u);
}

}  // namespace
}  // namespace tessarin
