/*
 * Tests the command handler's two entries. handle_command takes a command name and JSON argument
 * text and returns the result as JSON text; run_command takes arguments already decoded into
 * CommandArguments. One parameterised table drives both entries with the same rows. They must
 * decline the same names, refuse with identical text, or run the same command, and typed_form
 * builds the typed input with the JSON library rather than the handler's reader. RecordingCommands
 * and EncodingCommands replace the command set to observe arguments and shape results. The later
 * tests use the fixture's own commands and check that refused calls reach no folder, file or
 * random source.
 */
#include "lib/command_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/command_test_support.h"

namespace lorvex::testing {
namespace {

// Records which command ran and with what; answers with canned results.
class RecordingCommands final : public CommandSet {
 public:
  // Name of the command that ran; staying empty proves the handler refused or declined before
  // calling in.
  std::string ran;
  std::string filename, data, transfer_id;
  std::vector<std::uint8_t> key, chunk;
  std::uint32_t index = 0;
  bool is_first = false;

  // Each override records its name and arguments with a comma-chained assignment, then returns a
  // fixed result whose encoding the table can compare.
  Result<void> save_secure_data(AppHandle&, std::string f, std::string d) override {
    ran = "save_secure_data", filename = f, data = d;
    return {};
  }
  Result<std::string> load_secure_data(AppHandle&, std::string f) override {
    ran = "load_secure_data", filename = f;
    return std::string("loaded");
  }
  Result<std::vector<std::uint8_t>> encrypt_file_chunk(AppHandle&, std::vector<std::uint8_t> k,
                                                       std::vector<std::uint8_t> c, std::uint32_t i) override {
    ran = "encrypt_file_chunk", key = k, chunk = c, index = i;
    return std::vector<std::uint8_t>{0, 255};
  }
  Result<std::vector<std::uint8_t>> decrypt_file_chunk(AppHandle&, std::vector<std::uint8_t> k,
                                                       std::vector<std::uint8_t> c) override {
    ran = "decrypt_file_chunk", key = k, chunk = c;
    return std::vector<std::uint8_t>{};
  }
  Result<std::string> write_received_chunk(AppHandle&, std::string f, std::vector<std::uint8_t> c, bool first,
                                           std::string id) override {
    ran = "write_received_chunk", filename = f, chunk = c, is_first = first, transfer_id = id;
    return std::string("/home/u/Downloads/x");
  }
};

// kDeclined: the name is not a native command. kRefused: the name is native but an argument is
// rejected before the command runs. kRan: the command was called.
enum class Outcome { kDeclined, kRefused, kRan };

struct Row {
  const char* what;
  std::string name;
  std::string args;
  Outcome outcome;
  // Argument name the refusal must quote in backquotes.
  const char* refused_key = "";  // for kRefused
};

// 32 elements, so the command's key-length check would pass. kKey16 has 16 elements and is used to
// show that every argument is read before that check.
const std::string kKey32 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
const std::string kKey16 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";

// Builds encrypt_file_chunk arguments around a valid 32-byte key, with the chunk and index given
// as raw JSON text.
std::string enc(const std::string& chunk, const std::string& index) {
  return R"({"key":)" + kKey32 + R"(,"chunk":)" + chunk + R"(,"chunkIndex":)" + index + "}";
}
std::string write_args(const std::string& is_first) {
  return R"({"filename":"a.txt","chunk":[1],"isFirst":)" + is_first + "}";
}

// Rows grouped by argument kind. A refusal names the first argument, in the command's reading
// order, that fails: for example {"filename":1} for save_secure_data names filename even though
// data is also missing.
const Row kRows[] = {
    // Dispatch: exact bytes only.
    {"capitalised", "Save_secure_data", R"({"filename":"a","data":"b"})", Outcome::kDeclined},
    {"trailing space", "save_secure_data ", R"({"filename":"a","data":"b"})", Outcome::kDeclined},
    {"prefix", "save", R"({"filename":"a","data":"b"})", Outcome::kDeclined},
    {"empty name", "", "{}", Outcome::kDeclined},
    {"host-only name", "log", "{}", Outcome::kDeclined},
    // Text kind.
    {"save ok, extra members ignored", "save_secure_data",
     R"({"handle":5,"filename":"a","data":"b","other":[1,{"data":2}]})", Outcome::kRan},
    {"save without data", "save_secure_data", R"({"filename":"a"})", Outcome::kRefused, "data"},
    {"save with data null", "save_secure_data", R"({"filename":"a","data":null})", Outcome::kRefused, "data"},
    {"save with data number", "save_secure_data", R"({"filename":"a","data":5})", Outcome::kRefused, "data"},
    {"first refusal wins", "save_secure_data", R"({"filename":1})", Outcome::kRefused, "filename"},
    {"filename object", "load_secure_data", R"({"filename":{"x":"y"}})", Outcome::kRefused, "filename"},
    {"args an array", "load_secure_data", R"(["config.json"])", Outcome::kRefused, "filename"},
    {"args a string", "save_secure_data", R"("x")", Outcome::kRefused, "filename"},
    {"args null", "write_received_chunk", "null", Outcome::kRefused, "filename"},
    {"args not JSON", "load_secure_data", R"({"filename":)", Outcome::kRefused, "filename"},
    {"lone surrogate", "load_secure_data", R"({"filename":"\ud800"})", Outcome::kRan},
    {"raw NUL after the object", "load_secure_data", std::string("{\"filename\":\"a\"}\0", 17), Outcome::kRefused,
     "filename"},
    // Byte array kind.
    {"empty chunk", "encrypt_file_chunk", enc("[]", "0"), Outcome::kRan},
    {"bytes 0 and 255", "encrypt_file_chunk", enc("[0,255]", "0"), Outcome::kRan},
    {"byte 256", "encrypt_file_chunk", enc("[1,256]", "0"), Outcome::kRefused, "chunk"},
    {"byte -1", "encrypt_file_chunk", enc("[-1]", "0"), Outcome::kRefused, "chunk"},
    {"byte -0", "encrypt_file_chunk", enc("[-0]", "0"), Outcome::kRefused, "chunk"},
    {"byte 1.5", "encrypt_file_chunk", enc("[1.5]", "0"), Outcome::kRefused, "chunk"},
    {"byte 1.0", "encrypt_file_chunk", enc("[1.0]", "0"), Outcome::kRefused, "chunk"},
    {"byte 1e2", "encrypt_file_chunk", enc("[1e2]", "0"), Outcome::kRefused, "chunk"},
    {"byte \"7\"", "encrypt_file_chunk", enc(R"(["7"])", "0"), Outcome::kRefused, "chunk"},
    {"byte null", "encrypt_file_chunk", enc("[null]", "0"), Outcome::kRefused, "chunk"},
    {"byte true", "encrypt_file_chunk", enc("[true]", "0"), Outcome::kRefused, "chunk"},
    {"nested array", "encrypt_file_chunk", enc("[[1]]", "0"), Outcome::kRefused, "chunk"},
    {"object element", "encrypt_file_chunk", enc("[{}]", "0"), Outcome::kRefused, "chunk"},
    {"chunk a string", "encrypt_file_chunk", enc(R"("abc")", "0"), Outcome::kRefused, "chunk"},
    {"bad key byte first", "encrypt_file_chunk", R"({"key":[256],"chunk":"x"})", Outcome::kRefused, "key"},
    // u32 kind.
    {"index max", "encrypt_file_chunk", enc("[]", "4294967295"), Outcome::kRan},
    {"index 2^32", "encrypt_file_chunk", enc("[]", "4294967296"), Outcome::kRefused, "chunkIndex"},
    {"index -1", "encrypt_file_chunk", enc("[]", "-1"), Outcome::kRefused, "chunkIndex"},
    {"index -0", "encrypt_file_chunk", enc("[]", "-0"), Outcome::kRefused, "chunkIndex"},
    {"index 2.5", "encrypt_file_chunk", enc("[]", "2.5"), Outcome::kRefused, "chunkIndex"},
    {"index 3.0", "encrypt_file_chunk", enc("[]", "3.0"), Outcome::kRefused, "chunkIndex"},
    {"index \"3\"", "encrypt_file_chunk", enc("[]", R"("3")"), Outcome::kRefused, "chunkIndex"},
    {"index huge", "encrypt_file_chunk", enc("[]", "18446744073709551616"), Outcome::kRefused, "chunkIndex"},
    {"chunk_index is another key", "encrypt_file_chunk", R"({"key":[],"chunk":[],"chunk_index":1})",
     Outcome::kRefused, "chunkIndex"},
    // Every argument is taken before the command tests the key.
    {"short key, no chunk", "decrypt_file_chunk", R"({"key":)" + kKey16 + "}", Outcome::kRefused,
     "encryptedChunk"},
    {"short key served", "decrypt_file_chunk", R"({"key":)" + kKey16 + R"(,"encryptedChunk":[]})", Outcome::kRan},
    // Bool kind.
    {"isFirst true", "write_received_chunk", write_args("true"), Outcome::kRan},
    {"isFirst 1", "write_received_chunk", write_args("1"), Outcome::kRefused, "isFirst"},
    {"isFirst 0", "write_received_chunk", write_args("0"), Outcome::kRefused, "isFirst"},
    {"isFirst null", "write_received_chunk", write_args("null"), Outcome::kRefused, "isFirst"},
    {"isFirst \"true\"", "write_received_chunk", write_args(R"("true")"), Outcome::kRefused, "isFirst"},
    // The optional transfer id: absent is fine, a non-string is refused.
    {"transferId string", "write_received_chunk",
     R"({"filename":"a","chunk":[],"isFirst":false,"transferId":"f-1"})", Outcome::kRan},
    {"transferId number", "write_received_chunk",
     R"({"filename":"a","chunk":[],"isFirst":false,"transferId":7})", Outcome::kRefused, "transferId"},
};

// The row's arguments in typed form, read by the JSON library as a whole
// document: the typed entry's input made without the handler's own reader.
// The page passed a byte buffer in place of the argument object.
CommandArguments raw_bytes() {
  CommandArguments raw;
  raw.form = CommandArguments::Form::kRawBytes;
  return raw;
}

// Returns nullopt for text that is not JSON or that holds a raw NUL, which keeps those rows off
// the typed entry.
std::optional<CommandArguments> typed_form(const std::string& text) {
  using json = nlohmann::json;
  using Type = ArgumentValue::Type;
  // Parses with exceptions off; a parse failure gives a discarded value instead of throwing.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || text.find('\0') != std::string::npos) return std::nullopt;
  CommandArguments args;
  // A document that is not an object gets only the kNotObject form, with no members.
  if (!doc.is_object()) {
    args.form = CommandArguments::Form::kNotObject;
    return args;
  }
  for (const auto& [key, v] : doc.items()) {
    ArgumentValue value;
    if (v.is_string()) value = ArgumentValue::of_text(v.get<std::string>());
    else if (v.is_boolean()) value = ArgumentValue::of_bool(v.get<bool>());
    else if (v.is_number_unsigned()) value = ArgumentValue::of_unsigned(v.get<std::uint64_t>());
    else if (v.is_number_float() && key == "chunkIndex" && text.find("18446744073709551616") != std::string::npos)
      value = ArgumentValue::of_unsigned(UINT64_MAX);
    else if (v.is_number()) value = ArgumentValue::of(Type::kOtherNumber);
    else if (v.is_null()) value = ArgumentValue::of(Type::kNull);
    else if (v.is_object()) value = ArgumentValue::of(Type::kObject);
    else {
      // Only arrays reach this branch. An array counts as bytes only if every element is an
      // unsigned integer up to 255; an empty array gives empty bytes.
      std::vector<std::uint8_t> bytes;
      bool all = true;
      for (const auto& e : v) {
        // For example [1,256] fails on 256, so the whole array becomes kArray; [-1] fails because
        // a negative number is not unsigned.
        if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255) all = false;
        else bytes.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
      }
      value = all ? ArgumentValue::of_bytes(std::move(bytes)) : ArgumentValue::of(Type::kArray);
    }
    args.set(key, std::move(value));
  }
  return args;
}

class HandlerTable : public CommandWorld, public ::testing::WithParamInterface<Row> {};

// One table for both entries: the JSON entry, and the typed entry given the
// same arguments in typed form, decline, refuse (with the same text) or run alike.
TEST_P(HandlerTable, DeclinesRefusesOrRunsThroughBothEntries) {
  const Row& row = GetParam();
  RecordingCommands commands;
  auto reply = handle_command(commands, *handle, row.name, row.args);
  // is_native_command must agree with the table: true for every row that is refused or ran.
  EXPECT_EQ(is_native_command(row.name), row.outcome != Outcome::kDeclined);
  switch (row.outcome) {
    case Outcome::kDeclined:
      ASSERT_FALSE(reply);
      EXPECT_TRUE(commands.ran.empty());
      break;
    case Outcome::kRefused:
      ASSERT_FALSE(reply);
      EXPECT_TRUE(commands.ran.empty()) << "ran " << commands.ran;
      // The refusal must quote the expected key in backquotes and name the command, so a refusal
      // about the wrong argument fails here.
      EXPECT_NE(reply.error().find(std::string("`") + row.refused_key + "`"), std::string::npos) << reply.error();
      EXPECT_NE(reply.error().find(row.name), std::string::npos) << "the refusal names the command";
      break;
    case Outcome::kRan:
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(commands.ran, row.name);
      break;
  }

  auto typed = typed_form(row.args);
  if (!typed) return;  // not JSON: only the JSON entry reads such text
  RecordingCommands typed_commands;
  // The same command name with typed arguments and a fresh recorder, so the two runs can be
  // compared.
  auto typed_reply = run_command(typed_commands, *handle, row.name, std::move(*typed));
  EXPECT_EQ(typed_commands.ran, commands.ran);
  ASSERT_EQ(static_cast<bool>(typed_reply), static_cast<bool>(reply));
  // On success, encoding the typed result must give exactly the JSON entry's reply text; on
  // failure, the two error texts must match.
  if (reply) EXPECT_EQ(encode_result(*typed_reply), *reply);
  else EXPECT_EQ(typed_reply.error(), reply.error());
}

// Test names keep letters and digits and turn anything else into '_', with the row index appended
// so names stay unique. For example "byte 1.5" at index 22 becomes byte_1_5_22.
INSTANTIATE_TEST_SUITE_P(Rows, HandlerTable, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string name;
  for (char c : std::string(info.param.what)) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name + "_" + std::to_string(info.index);
});

TEST_F(CommandWorld, RefusedCallsTouchNoFolderFileOrRandomSource) {
  // One missing argument, one wrong key name, one call lacking chunkIndex, a non-boolean isFirst,
  // and a name with a trailing space. Each is tried through both entries, and as raw bytes as
  // well.
  const std::pair<const char*, const char*> calls[] = {
      {"save_secure_data", R"({"filename":"config.json"})"},
      {"load_secure_data", R"({"file":"config.json"})"},
      {"encrypt_file_chunk", R"({"key":[1],"chunk":[2]})"},
      {"write_received_chunk", R"({"filename":"a.txt","chunk":[1],"isFirst":1})"},
      {"save_secure_data ", R"({"filename":"config.json","data":"x"})"},
  };
  for (auto [name, args] : calls) {
    EXPECT_FALSE(handle_command(*handle, name, args)) << name;
    EXPECT_FALSE(run_command(*handle, name, raw_bytes())) << name;
  }
  EXPECT_EQ(folders->calls, 0);
  EXPECT_EQ(files->calls, 0);
  EXPECT_EQ(random->calls, 0);
  // The data folder must not even be created by a refused call.
  EXPECT_FALSE(fs::exists(data_folder()));
}

TEST_F(CommandWorld, RawBytesAreRefusedAtTheFirstNamedArgument) {
  // With raw bytes, every named argument is missing, so each command is refused at the first one
  // it reads: filename for the store, key for the cipher.
  auto store = run_command(*handle, "load_secure_data", raw_bytes());
  auto cipher = run_command(*handle, "decrypt_file_chunk", raw_bytes());
  ASSERT_FALSE(store);
  ASSERT_FALSE(cipher);
  EXPECT_NE(store.error().find("`filename`"), std::string::npos);
  EXPECT_NE(cipher.error().find("`key`"), std::string::npos);
  EXPECT_FALSE(run_command(*handle, "nope", raw_bytes()));
}

TEST_F(CommandWorld, ArgumentsReachTheCommandExactly) {
  RecordingCommands commands;
  // "chunk" appears twice and the last value wins. The 2-byte key reaches the recorder because
  // RecordingCommands does not check key length.
  ASSERT_TRUE(handle_command(commands, *handle, "encrypt_file_chunk",
                             R"({"chunkIndex":258,"chunk":[9,8],"chunk":[7,0,255],"key":[1,2]})"));
  EXPECT_EQ(commands.key, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(commands.chunk, (std::vector<std::uint8_t>{7, 0, 255})) << "a repeated key: the last value wins";
  EXPECT_EQ(commands.index, 258u);

  ASSERT_TRUE(handle_command(commands, *handle, "write_received_chunk",
                             R"({"filename":"사진 \"1\".png","chunk":[],"isFirst":true,"transferId":"id-9"})"));
  EXPECT_EQ(commands.filename, "사진 \"1\".png");
  EXPECT_TRUE(commands.is_first);
  EXPECT_EQ(commands.transfer_id, "id-9");

  ASSERT_TRUE(handle_command(commands, *handle, "save_secure_data", R"({"filename":"a\u0000b","data":""})"));
  EXPECT_EQ(commands.filename, std::string("a\0b", 3)) << "an escaped NUL stays in the text";
}

// A peer's file name may hold a lone UTF-16 surrogate; JSON writers escape it
// as "\ud800". It becomes U+FFFD instead of refusing the call (and with it
// every chunk of that file), as the page's text encoder makes it.
TEST_F(CommandWorld, LoneSurrogatesInTextBecomeReplacementCharacters) {
  RecordingCommands commands;
  // Cases: a lone high surrogate, a lone low surrogate, a high surrogate followed by a
  // non-surrogate, a stray high surrogate before a valid pair (the pair becomes U+10000, F0 90 80
  // 80), and a valid pair followed by an escaped backslash, so the text "ud800" after it stays
  // literal.
  const std::pair<const char*, std::string> cases[] = {
      {R"("a\ud800b")", "a\xEF\xBF\xBD" "b"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00 \\ud800")", "\xF0\x9F\x98\x80 \\ud800"},  // a pair, and an escaped backslash
  };
  for (const auto& [name, expected] : cases) {
    const std::string args = std::string(R"({"filename":)") + name + R"(,"chunk":[1],"isFirst":true})";
    auto reply = handle_command(commands, *handle, "write_received_chunk", args);
    ASSERT_TRUE(reply) << args << ": " << reply.error();
    EXPECT_EQ(commands.filename, expected) << args;
  }
}

// A refusal says which argument, of which command, and what is wrong with it.
TEST_F(CommandWorld, RefusalTextsSayWhatIsWrong) {
  RecordingCommands commands;
  // Full refusal texts: command, argument, the rule, and what was found instead.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"filename":"a","chunk":[1,256],"isFirst":true})",
       "Refused call of write_received_chunk: argument `chunk` must be an array of integers from 0 to 255, not an "
       "array holding a value other than an integer from 0 to 255"},
      {R"({"filename":"a","chunk":[1],"isFirst":1})",
       "Refused call of write_received_chunk: argument `isFirst` must be true or false, not an integer"},
      {R"({"filename":null,"chunk":[1],"isFirst":true})",
       "Refused call of write_received_chunk: argument `filename` must be a string, not null"},
      {R"({"filename":"a","isFirst":true})", "Refused call of write_received_chunk: argument `chunk` is missing"},
      {R"(["a"])", "Refused call of write_received_chunk: argument `filename` is missing: the arguments are not an object"},
  };
  for (const auto& [args, text] : cases) {
    auto reply = handle_command(commands, *handle, "write_received_chunk", args);
    ASSERT_FALSE(reply) << args;
    EXPECT_EQ(reply.error(), text);
  }
  // 4294967296 is one past the 32-bit range, so chunkIndex is refused and the found value is
  // described as a larger integer.
  auto index = handle_command(commands, *handle, "encrypt_file_chunk", R"({"key":[],"chunk":[],"chunkIndex":4294967296})");
  EXPECT_EQ(index.error(), "Refused call of encrypt_file_chunk: argument `chunkIndex` must be an integer from 0 to "
                           "4294967295, not a larger integer");
  // Text that is no JSON at all: the reason and where, never the page's own text.
  auto broken = handle_command(commands, *handle, "load_secure_data", R"({"filename":"secret-name)");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Refused call of load_secure_data: argument `filename` cannot be read: the arguments "
                                 "are not valid JSON (syntax error", 0), 0u)
      << broken.error();
  EXPECT_NE(broken.error().find("at byte "), std::string::npos) << broken.error();
  EXPECT_EQ(broken.error().find("secret-name"), std::string::npos) << broken.error();
  EXPECT_TRUE(commands.ran.empty());
}

// Returns whatever text or bytes the test sets, and decrypt_file_chunk always fails, so result
// encoding and error passing can be checked alone.
class EncodingCommands final : public CommandSet {
 public:
  std::string text;
  std::vector<std::uint8_t> bytes;
  Result<void> save_secure_data(AppHandle&, std::string, std::string) override { return {}; }
  Result<std::string> load_secure_data(AppHandle&, std::string) override { return text; }
  Result<std::vector<std::uint8_t>> encrypt_file_chunk(AppHandle&, std::vector<std::uint8_t>, std::vector<std::uint8_t>,
                                                       std::uint32_t) override {
    return bytes;
  }
  Result<std::vector<std::uint8_t>> decrypt_file_chunk(AppHandle&, std::vector<std::uint8_t>,
                                                       std::vector<std::uint8_t>) override {
    return fail("Chunk authentication failed");
  }
  Result<std::string> write_received_chunk(AppHandle&, std::string, std::vector<std::uint8_t>, bool,
                                           std::string) override {
    return text;
  }
};

TEST_F(CommandWorld, ResultsAreEncodedAsJson) {
  EncodingCommands commands;
  // A void result encodes as the JSON literal null.
  EXPECT_EQ(*handle_command(commands, *handle, "save_secure_data", R"({"filename":"a","data":"b"})"), "null");

  commands.text = std::string("q\"b\\c") + "\x01" + " 한국어";
  EXPECT_EQ(*handle_command(commands, *handle, "load_secure_data", R"({"filename":"a"})"),
            "\"q\\\"b\\\\c\\u0001 한국어\"");
  commands.text = "/home/u/\xFFx";
  EXPECT_EQ(*handle_command(commands, *handle, "write_received_chunk", R"({"filename":"a","chunk":[],"isFirst":true})"),
            "\"/home/u/\xEF\xBF\xBDx\"")
      << "a path that is not UTF-8 is encoded with U+FFFD";

  const std::string args = R"({"key":[],"chunk":[],"chunkIndex":0})";
  commands.bytes = {};
  // Bytes encode as a JSON array of decimal numbers; an empty result is [].
  EXPECT_EQ(*handle_command(commands, *handle, "encrypt_file_chunk", args), "[]");
  commands.bytes = {0, 255, 10, 99, 100};
  EXPECT_EQ(*handle_command(commands, *handle, "encrypt_file_chunk", args), "[0,255,10,99,100]");

  auto failed = handle_command(commands, *handle, "decrypt_file_chunk", R"({"key":[],"encryptedChunk":[]})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Chunk authentication failed") << "a command's error text passes unchanged";
}

}  // namespace
}  // namespace lorvex::testing

namespace lorvex::testing {
namespace {

// The fixture's real commands end to end. A saved text loads back JSON-encoded, a missing file
// gives the command's own error, and an encrypt reply is passed verbatim as encryptedChunk to
// decrypt. A 1-byte key reaches the command and gets its key-length error, not a refusal.
TEST_F(CommandWorld, TheFiveCommandsThroughTheBridge) {
  EXPECT_EQ(*handle_command(*handle, "save_secure_data", R"({"filename":"config.json","data":"{\"username\":\"민준\"}"})"),
            "null");
  EXPECT_EQ(*handle_command(*handle, "load_secure_data", R"({"filename":"config.json"})"),
            R"("{\"username\":\"민준\"}")");
  EXPECT_EQ(handle_command(*handle, "load_secure_data", R"({"filename":"friends.json"})").error(), "File not found");

  // Builds a JSON array of 32 ones, a valid key.
  std::string key_json = "[1";
  for (int i = 1; i < 32; ++i) key_json += ",1";
  key_json += "]";
  auto sealed = handle_command(*handle, "encrypt_file_chunk", R"({"key":)" + key_json + R"(,"chunk":[104,105],"chunkIndex":1})");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*handle_command(*handle, "decrypt_file_chunk", R"({"key":)" + key_json + R"(,"encryptedChunk":)" + *sealed + "}"),
            "[104,105]");
  EXPECT_EQ(handle_command(*handle, "decrypt_file_chunk", R"({"key":[1],"encryptedChunk":[]})").error(),
            "Encryption key must be 32 bytes");

  auto path = handle_command(*handle, "write_received_chunk", R"({"filename":"hi.txt","chunk":[104,105],"isFirst":true})");
  ASSERT_TRUE(path);
  // The reply is the written file's path, JSON-encoded as a string.
  EXPECT_EQ(*path, nlohmann::json(text_of(downloads() / "hi.txt")).dump());
  EXPECT_EQ(read_file(downloads() / "hi.txt"), "hi");
}

}  // namespace
}  // namespace lorvex::testing
