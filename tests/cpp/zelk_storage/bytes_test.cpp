#include "zelk_storage/bytes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk_storage {
namespace {

TEST(BytesTest, SharesMemoryInsteadOfCopying) {
  std::string big(1000, 'x');
  const char* buffer = big.data();
  Bytes b(std::move(big));
  EXPECT_EQ(reinterpret_cast<const char*>(b.data()), buffer);
  EXPECT_EQ(b.size(), 1000u);

  Bytes copy = b;
  EXPECT_EQ(copy.data(), b.data());
  Bytes mid = b.slice(990, 100);
  EXPECT_EQ(mid.size(), 10u);
  EXPECT_EQ(mid.data(), b.data() + 990);
  EXPECT_TRUE(b.slice(1000, 1).empty());

  // An adopted owner lives exactly as long as the last view of it.
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  std::weak_ptr<std::vector<std::uint8_t>> watch = owner;
  Bytes adopted = Bytes::adopt(owner, owner->data(), owner->size());
  Bytes tail = adopted.slice(1, 5);
  owner.reset();
  adopted = Bytes();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(tail.view(), std::string_view("\x02\x03", 2));
  tail = Bytes();
  EXPECT_TRUE(watch.expired());

  Bytes copied = Bytes::copy_of(std::string_view("abc"));
  EXPECT_EQ(copied, Bytes(std::string("abc")));
  EXPECT_EQ(Bytes().view(), "");
}

}  // namespace
}  // namespace zelk_storage
