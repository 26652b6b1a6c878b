/*
 * Tests an object store that keeps its data under a root folder, and the parser for the part list
 * that completes a multipart upload. The fixture gives each store test an empty root with one
 * bucket. The multipart test feeds the ids and etags returned by earlier calls into later ones, so
 * its steps depend on their order. The parser test needs no store.
 */
#include "object_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "s3_server.h"

using namespace kelvo::sim;
namespace fs = std::filesystem;

namespace {

class ObjectStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart. Tests within one
        // process share the path, so leftovers are removed first.
        root_ = fs::temp_directory_path() / ("kelvo-sim-store-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        store_ = std::make_unique<ObjectStore>(root_);
        store_->create_bucket("bucket");
    }
    void TearDown() override {
        // The store goes before its folder, so no live store is left with a deleted root.
        store_.reset();
        fs::remove_all(root_);
    }
    fs::path root_;
    std::unique_ptr<ObjectStore> store_;
};

}  // namespace

TEST_F(ObjectStoreTest, KeysNeverReachOutsideTheRootAndMetadataIsKept) {
    ObjectMeta put = store_->put("bucket", "../../etc/passwd", "data", "application/json", "gzip");
    for (const auto& entry : fs::recursive_directory_iterator(root_))
        EXPECT_EQ(entry.path().string().rfind(root_.string(), 0), 0u);
    ObjectMeta got;
    auto data = store_->get("bucket", "../../etc/passwd", got);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "data");
    EXPECT_EQ(got.content_encoding, "gzip");
    EXPECT_EQ(got.content_type, "application/json");
    EXPECT_EQ(got.etag, put.etag);
    EXPECT_FALSE(store_->head("bucket", "other"));
}

TEST_F(ObjectStoreTest, MultipartPartsBelowFiveMebibytesOnlyAtTheEnd) {
    std::string id = store_->create_upload("bucket", "k", "application/json", "gzip");
    // Exactly the minimum size, which shows that the limit itself is accepted for a part that is
    // not the last.
    std::string big(ObjectStore::kMinPartSize, 'a');
    std::string e1 = store_->put_part(id, "bucket", "k", 1, big);
    std::string e2 = store_->put_part(id, "bucket", "k", 2, "tail");
    EXPECT_THROW(store_->complete_upload(id, "bucket", "k", {{2, e2}, {1, e1}}),
                 std::runtime_error);  // order
    // The numbers are in order here, so only the wrong etag of part 2 can cause the refusal.
    // Neither refusal may use up the upload: the next call completes it under the same id.
    EXPECT_THROW(store_->complete_upload(id, "bucket", "k", {{1, e1}, {2, "\"0000\""}}),
                 std::runtime_error);
    ObjectMeta meta = store_->complete_upload(id, "bucket", "k", {{1, e1}, {2, e2}});
    EXPECT_EQ(meta.size, big.size() + 4);
    EXPECT_EQ(meta.content_encoding, "gzip");
    // The last three characters are a dash, the number of parts and the closing quote, which
    // belongs to the etag.
    EXPECT_EQ(meta.etag.substr(meta.etag.size() - 3), "-2\"");

    std::string small = store_->create_upload("bucket", "s", "", "");
    std::string s1 = store_->put_part(small, "bucket", "s", 1, "x");
    std::string s2 = store_->put_part(small, "bucket", "s", 2, "y");
    // Both one-byte parts were taken by put_part; the size rule applies on completion, when it is
    // known which part is last.
    try {
        store_->complete_upload(small, "bucket", "s", {{1, s1}, {2, s2}});
        FAIL() << "a small first part was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "EntityTooSmall");
    }
    EXPECT_THROW(store_->put_part("../x", "bucket", "s", 1, "z"), std::runtime_error);
}

TEST(S3CompleteParts, ReadsPartsInEitherOrderAndRefusesMalformedLists) {
    // The first part has escaped quotes and its etag first; the second has plain quotes, its
    // number first with spaces around it, and an extra element to skip.
    auto parts = complete_parts(
        "<CompleteMultipartUpload><Part><ETag>&quot;a&quot;</ETag><PartNumber>1</PartNumber></Part>"
        "<Part><PartNumber> 2 "
        "</PartNumber><ChecksumCRC32>x</ChecksumCRC32><ETag>\"b\"</ETag></Part>"
        "</CompleteMultipartUpload>");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].number, 1);
    EXPECT_EQ(parts[0].etag, "\"a\"");
    EXPECT_EQ(parts[1].number, 2);
    EXPECT_TRUE(complete_parts("<Part><PartNumber>x</PartNumber><ETag>a</ETag></Part>").empty());
    EXPECT_TRUE(complete_parts("<Part><ETag>a</ETag></Part>").empty());
    EXPECT_TRUE(complete_parts(std::string(2000000, 'a')).empty());
}
