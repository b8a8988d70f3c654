#include "names.h"

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(Names, MailbagNames) {
  EXPECT_TRUE(is_index_name("MAILAIDX.JOV"));
  EXPECT_TRUE(is_index_name("mail9idx.jov"));
  EXPECT_FALSE(is_index_name("MAILAIDX.JOVX"));
  EXPECT_FALSE(is_index_name("MAILAIDY.JOV"));
  EXPECT_TRUE(is_summary_name("Summarya.Jov"));
  EXPECT_FALSE(is_summary_name("SUMMARYA.JOW"));
  EXPECT_FALSE(is_summary_name(std::string("SUMMARY\0.JOV", 12)));
}

// A summary file pairs with the index file of its letter, in that file's
// case; the letter is the index file's own byte.
TEST(Names, PairedByLetter) {
  EXPECT_EQ(summary_name_for("MAILAIDX.JOV"), "SUMMARYA.JOV");
  EXPECT_EQ(summary_name_for("mailbidx.jov"), "summaryb.jov");
  EXPECT_EQ(summary_name_for("MAIL?IDX.JOV"), "SUMMARY?.JOV");
  EXPECT_EQ(index_name_for("SUMMARYZ.JOV"), "MAILZIDX.JOV");
  EXPECT_EQ(index_name_for("summary9.jov"), "mail9idx.jov");
  EXPECT_TRUE(same_letter("MAILAIDX.JOV", "summarya.jov"));
  EXPECT_FALSE(same_letter("MAILAIDX.JOV", "SUMMARYB.JOV"));
  EXPECT_EQ(mailbag_file_of(".SUMMARYA.JOV.0123456789ab.new"), "SUMMARYA.JOV");
  EXPECT_TRUE(belongs_to(".MAILAIDX.JOV.0123456789ab.new", "MAILAIDX.JOV"));
  EXPECT_FALSE(belongs_to(".MAILBIDX.JOV.0123456789ab.new", "MAILAIDX.JOV"));
}

}  // namespace
