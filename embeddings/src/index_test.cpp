/*
 * Pins down how an embedding index is written, read, judged current and removed, as the two files
 * chunks.json and embeddings.bin in one folder. Small builders make an index and its vectors with
 * separately chosen counts, so a test can let them agree or differ. Raw file helpers go round the
 * index code, to compare exact bytes or to plant files it did not write. One test forks a child
 * and kills it between the two files, which needs a pipe so that the kill comes at a known step.
 */
#include "tamsu/embeddings/index.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "index_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::embeddings {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a comparison fails instead of throwing.
// The stream-buffer iterator keeps whitespace bytes, which a formatted read would skip.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// bytes are written out before a test reads them back.
void put_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The schema version and model id stay at SessionIndex's defaults, which index_is_current accepts;
// a test wanting others sets them itself.
SessionIndex sample_index(std::string hash, std::size_t chunks) {
  SessionIndex index;
  index.session_id = "tamsu-1700000000";
  index.generated_at_unix_seconds = 1700000123;
  index.transcript_hash = std::move(hash);
  for (std::size_t i = 0; i < chunks; ++i) {
    // The quotes in the text make the writer escape. Even chunks get a start and odd ones none:
    // chunk 0 starts at 0, which must stay distinct from chunk 1's null, and chunk 2 starts at
    // 2000.
    index.chunks.push_back({"passage \"" + std::to_string(i) + "\"",
                            i % 2 == 0
                                ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(i * 1000))
                                : std::nullopt});
  }
  return index;
}

// The first value of vector v is seed + v. Most sevenths have no exact float form, so an equality
// check after a round trip notices lost precision.
std::vector<std::vector<float>> sample_vectors(std::size_t count, float seed) {
  std::vector<std::vector<float>> vectors(count, std::vector<float>(kEmbeddingDimensions));
  for (std::size_t v = 0; v < count; ++v) {
    for (std::size_t i = 0; i < kEmbeddingDimensions; ++i) {
      vectors[v][i] = seed + static_cast<float>(v) - static_cast<float>(i) / 7.0F;
    }
  }
  return vectors;
}

TEST(EmbeddingIndex, WritesTheDocumentedLayout) {
  tamsu::testing::TempDir dir;
  SessionIndex index = sample_index("fnv64:0123456789abcdef:42", 2);
  ASSERT_TRUE(write_embedding_index(dir.path(), index, sample_vectors(2, 0.5F)));
  EXPECT_EQ(file_bytes(dir / "chunks.json"),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"session_id\": \"tamsu-1700000000\",\n"
            "  \"model_id\": \"granite-embedding-97m-multilingual-r2\",\n"
            "  \"generated_at_unix_seconds\": 1700000123,\n"
            "  \"transcript_hash\": \"fnv64:0123456789abcdef:42\",\n"
            "  \"chunks\": [\n"
            "    {\n"
            "      \"text\": \"passage \\\"0\\\"\",\n"
            "      \"start_ms\": 0\n"
            "    },\n"
            "    {\n"
            "      \"text\": \"passage \\\"1\\\"\",\n"
            "      \"start_ms\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  const std::string vectors = file_bytes(dir / "embeddings.bin");
  // Two vectors of 384 four-byte floats after an 8-byte header: 8 + 2 * 1536 = 3080. The assertion
  // also keeps the substr calls below within the string.
  ASSERT_EQ(vectors.size(), 8u + 2 * 1536);
  // Count, then dimensions, each a little-endian 32-bit number: 2, and 0x0180 = 384. The explicit
  // length 8 is needed because the literal holds zero bytes, which would otherwise end the string.
  EXPECT_EQ(vectors.substr(0, 8), std::string("\x02\0\0\0\x80\x01\0\0", 8));
  // 0.5 as a little-endian float.
  EXPECT_EQ(vectors.substr(8, 4), std::string("\0\0\0\x3f", 4));

  // An index with no chunks is an empty list beside a bare header.
  ASSERT_TRUE(write_embedding_index(dir.path(), sample_index("h", 0), {}));
  EXPECT_TRUE(file_bytes(dir / "chunks.json").find("\"chunks\": []\n}") != std::string::npos);
  EXPECT_EQ(file_bytes(dir / "embeddings.bin"), std::string("\0\0\0\0\x80\x01\0\0", 8));
  auto empty = read_embedding_index(dir.path());
  // Two layers: the read succeeded, and it found an index. An index without chunks is still an
  // index, unlike a folder without the files.
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->index.chunks.empty());
  EXPECT_TRUE((*empty)->vectors.empty());
}

TEST(EmbeddingIndex, RoundTripsPlainAndSealed) {
  sealfile::testing::SealedProfile profile;
  // The same steps run on a folder outside the profile and on a session folder inside it, so the
  // caller's code is the same whether or not the files end up sealed.
  const fs::path folders[] = {profile.outside(), profile.session("tamsu-1700000000")};
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder);
    const SessionIndex index = sample_index("fnv64:00000000000000ff:7", 3);
    const auto vectors = sample_vectors(3, -1.25F);
    ASSERT_TRUE(write_embedding_index(folder, index, vectors));
    auto stored = read_embedding_index(folder);
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_TRUE(*stored);
    EXPECT_EQ((*stored)->index, index);
    // Exact equality is right here, since the floats are stored as their four bytes and not as
    // decimal text.
    EXPECT_EQ((*stored)->vectors, vectors);
    EXPECT_TRUE(index_is_current(**stored, "fnv64:00000000000000ff:7"));
  }
  // Sealed in the session, plain outside.
  EXPECT_EQ(file_bytes(folders[0] / "chunks.json").substr(0, 1), "{");
  // The round trip would pass with plain files too; only the raw first bytes show that both
  // session files were sealed.
  EXPECT_EQ(file_bytes(folders[1] / "chunks.json").substr(0, 4), "TSS1");
  EXPECT_EQ(file_bytes(folders[1] / "embeddings.bin").substr(0, 4), "TSS1");
}

TEST(EmbeddingIndex, RefusesMalformedFiles) {
  struct Case {
    std::string chunks;
    std::string vectors;
    std::string message;
  };
  // Valid chunks, so that in the first three cases the error can come only from embeddings.bin.
  const std::string good_chunks = serialize_session_index(sample_index("h", 1));
  // One vector of 0x0300 = 768 dimensions, with a body fit for 384. The message expected below
  // names the dimensions, so they are checked before the length.
  std::string dim_768("\x01\0\0\0\x00\x03\0\0", 8);
  dim_768 += std::string(1536, '\0');
  // The header promises two vectors and the body lacks one byte: 8 + 3072 - 1 = 3079 of 3080.
  std::string short_by_one("\x02\0\0\0\x80\x01\0\0", 8);
  short_by_one += std::string(2 * 1536 - 1, '\0');
  // The columns count from 1 and point where the fault becomes known: 95 is the closing brace of
  // the whole object, 38 the closing quote of the repeated key, 140 the closing brace of the chunk
  // without text.
  const Case cases[] = {
      {good_chunks, std::string(7, '\0'), "decode: embeddings.bin too short"},
      {good_chunks, dim_768, "decode: embeddings.bin dim 768 != 384"},
      {good_chunks, short_by_one, "decode: embeddings.bin len 3079 != expected 3080"},
      {R"({"schema_version": 2, "session_id": "s", "model_id": "m", "transcript_hash": "h", "chunks": []})",
       std::string("\0\0\0\0\x80\x01\0\0", 8),
       "decode: chunks.json: missing field `generated_at_unix_seconds` at line 1 column 95"},
      {R"({"schema_version": 2, "schema_version": 2})", std::string("\0\0\0\0\x80\x01\0\0", 8),
       "decode: chunks.json: duplicate field `schema_version` at line 1 column 38"},
      {R"({"schema_version": 2, "session_id": "s", "model_id": "m", "generated_at_unix_seconds": 1, )"
       R"("transcript_hash": "h", "chunks": [{"start_ms": 5}]})",
       std::string("\0\0\0\0\x80\x01\0\0", 8),
       "decode: chunks.json: missing field `text` at line 1 column 140"},
  };
  tamsu::testing::TempDir dir;
  for (const Case& c : cases) {
    put_file(dir / "chunks.json", c.chunks);
    put_file(dir / "embeddings.bin", c.vectors);
    auto stored = read_embedding_index(dir.path());
    // Must stop the test on failure, because error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(stored) << c.message;
    EXPECT_EQ(stored.error().kind, EmbedErrorKind::Decode);
    EXPECT_EQ(stored.error().display(), c.message);
  }
}

TEST(EmbeddingIndex, ReadsWhatOtherWritersWrite) {
  tamsu::testing::TempDir dir;
  // The list form, an absent start, an unknown member.
  put_file(dir / "chunks.json",
           R"([2, "s", "m", 9, "h", [{"text": "a", "future": true}, ["b", 5]]])");
  put_file(dir / "embeddings.bin", std::string("\0\0\0\0\x80\x01\0\0", 8));
  auto stored = read_embedding_index(dir.path());
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_TRUE(*stored);
  // In the list form a member is known by its place, in the order the writer puts its keys. A
  // chunk may lack its start, but not its text.
  EXPECT_EQ((*stored)->index.chunks, (std::vector<Chunk>{{"a", std::nullopt}, {"b", 5}}));
  // Two chunks and no vectors: read as it is, never current.
  EXPECT_FALSE(index_is_current(**stored, "h"));

  // Either file missing, or not a regular file: no index.
  fs::remove(dir / "embeddings.bin");
  // The outer dereference requires a successful read: a missing file is reported as no index, not
  // as an error.
  EXPECT_FALSE(*read_embedding_index(dir.path()));
  fs::create_directory(dir / "embeddings.bin");
  EXPECT_FALSE(*read_embedding_index(dir.path()));
}

TEST(EmbeddingIndex, CurrentOnlyForItsHashLayoutModelAndCounts) {
  // Starts from a pair that is current, then changes one thing in each copy, so every refusal has
  // a single cause.
  StoredIndex stored{sample_index("h", 2), sample_vectors(2, 0.0F)};
  EXPECT_TRUE(index_is_current(stored, "h"));
  EXPECT_FALSE(index_is_current(stored, "other"));
  StoredIndex other_schema = stored;
  other_schema.index.schema_version = 1;
  EXPECT_FALSE(index_is_current(other_schema, "h"));
  StoredIndex other_model = stored;
  other_model.index.model_id = "another-model";
  EXPECT_FALSE(index_is_current(other_model, "h"));
  // The counts agree at 0 and the hash matches, yet an index without chunks is not current.
  StoredIndex empty{sample_index("h", 0), {}};
  EXPECT_FALSE(index_is_current(empty, "h"));
  StoredIndex one_vector_short = stored;
  one_vector_short.vectors.pop_back();
  EXPECT_FALSE(index_is_current(one_vector_short, "h"));
}

// A writer killed between its two files: the new vectors beside the old
// chunks.json, whose hash is the old content's. Neither the new content nor
// the old finds that pair current (the old by its count of vectors), and
// the next write makes it whole.
TEST(EmbeddingIndex, WriterKilledBetweenTheFilesLeavesAStalePair) {
  tamsu::testing::TempDir dir;
  ASSERT_TRUE(write_embedding_index(dir.path(), sample_index("old", 2), sample_vectors(2, 1.0F)));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Runs in the child. The callback is called between the two files, reports that point through
    // the pipe and then waits there to be killed.
    auto written = detail::write_embedding_index_with(dir.path(), sample_index("new", 3),
                                                      sample_vectors(3, 2.0F), [&] {
                                                        const char byte = 1;
                                                        if (::write(ready[1], &byte, 1) != 1)
                                                          _exit(2);
                                                        ::pause();
                                                      });
    // Uses _exit so that the child runs no destructors or exit handlers; the TempDir it copied at
    // the fork belongs to the parent, which still reads the folder.
    _exit(written ? 0 : 1);
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child is between the files. With the parent's write end closed, a child that
  // dies early makes this read return 0, and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting makes sure the child is gone before the folder is read; the status then shows it was
  // killed and did not finish by itself.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto stored = read_embedding_index(dir.path());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->index.transcript_hash, "old");
  // Three vectors beside the old hash show that embeddings.bin is replaced before chunks.json.
  EXPECT_EQ((*stored)->vectors.size(), 3u);
  EXPECT_FALSE(index_is_current(**stored, "new"));
  EXPECT_FALSE(index_is_current(**stored, "old"));

  ASSERT_TRUE(write_embedding_index(dir.path(), sample_index("new", 3), sample_vectors(3, 2.0F)));
  auto rebuilt = read_embedding_index(dir.path());
  ASSERT_TRUE(rebuilt && *rebuilt);
  EXPECT_TRUE(index_is_current(**rebuilt, "new"));
}

TEST(EmbeddingIndex, RemovesBothFiles) {
  sealfile::testing::SealedProfile profile;
  const fs::path folder = profile.session("tamsu-1700000001");
  ASSERT_TRUE(write_embedding_index(folder, sample_index("h", 1), sample_vectors(1, 0.0F)));
  ASSERT_TRUE(remove_embedding_index(folder));
  EXPECT_FALSE(fs::exists(folder / "chunks.json"));
  EXPECT_FALSE(fs::exists(folder / "embeddings.bin"));
  EXPECT_FALSE(*read_embedding_index(folder));
  // Removing an index that is already gone succeeds, so a removal can be repeated.
  EXPECT_TRUE(remove_embedding_index(folder));
}

}  // namespace
}  // namespace tamsu::embeddings
