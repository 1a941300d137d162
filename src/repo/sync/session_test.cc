#include "repo/sync/session.h"

#include <gtest/gtest.h>

namespace txq::sync_client {
namespace {

TEST(ErrorFrame, CodeAndMessage) {
  struct Case {
    std::string frame;
    ErrorCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"error":{"code":"busy","message":"repository locked"}})", ErrorCode::Busy,
            "remote: repository locked"},
           {R"({"error":{"code":"conflict","message":"m"}})", ErrorCode::Conflict, "remote: m"},
           {R"({"error":{"code":"error","message":"m"}})", ErrorCode::Error, "remote: m"},
           {R"({"error":{"code":"teapot","message":"m"}})", ErrorCode::Error, "remote: m"},
           {R"({"error":{"code":7,"message":"m"}})", ErrorCode::Error, "remote: m"},
           {R"({"error":{"code":"policy","message":5}})", ErrorCode::Policy,
            "remote: remote error"},
           {R"({"error":"just text"})", ErrorCode::Error, "remote: remote error"},
       }) {
    auto value = tessal_core::json::parse(c.frame);
    ASSERT_TRUE(value.ok());
    Error e = error_from_frame(*value);
    EXPECT_EQ(tessal_core::errors::error_code(e), c.code) << c.frame;
    EXPECT_EQ(e.message(), c.message) << c.frame;
  }
}

}  // namespace
}  // namespace txq::sync_client
