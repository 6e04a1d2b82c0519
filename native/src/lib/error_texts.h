#pragma once
// The fixed error texts the commands give. The page reads none of them, but
// they are the system's own and stay exactly as written.
namespace lorvex::texts {

inline constexpr const char* kFileNotFound = "File not found";
inline constexpr const char* kKeyMustBe32Bytes = "Encryption key must be 32 bytes";
inline constexpr const char* kChunkTooShort = "Encrypted chunk is too short";
inline constexpr const char* kAuthenticationFailed = "Chunk authentication failed";
inline constexpr const char* kUnknownPath = "unknown path";
inline constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr const char* kWriteZero = "failed to write whole buffer";
inline constexpr const char* kOutOfMemory = "out of memory";
inline constexpr const char* kNulInName = "strings passed to WinAPI cannot contain NULs";
inline constexpr const char* kProtectionFailed = "Data protection failed";
inline constexpr const char* kRandomFailed = "Random source failed";
// Something other than a file (a FIFO, a device) stands under the name.
inline constexpr const char* kNotRegularFile = "Not a regular file";
// A received file's later chunk found another file in place of the one its
// transfer created.
inline constexpr const char* kReceivedFileReplaced = "The received file was replaced by another file";
// A later chunk whose file can no longer be told from a newer one at its path.
inline constexpr const char* kReceivedFileUnchecked = "The received file can no longer be checked; receive it again";
// A received file whose downloaded-file mark could not be written, so it was
// removed; the system's error text follows.
inline constexpr const char* kReceivedFileUnmarked =
    "The received file was not kept, as it could not be marked as downloaded from the Internet";

}  // namespace lorvex::texts
