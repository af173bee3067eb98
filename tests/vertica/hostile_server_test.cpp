// A broken or hostile server is input too: whatever bytes it sends, the statement fails with
// a clear error, the connection is never reused, memory stays bounded, and the driver keeps
// serving other connections.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "vertica/connection.h"
#include "vertica/scripted_server.h"
#include "vertica/wire_bytes.h"

// This binary's operator new notes the largest single allocation, on any thread.
namespace {
std::atomic<std::size_t> largestAllocation{0};
}

void* operator new(std::size_t size) {
  std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
  while (size > seen && !largestAllocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// g++ sees malloc behind the replaced operator new and flags the matching free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vertica {
namespace {

using testing::Peer;
using testing::ScriptedServer;
using testing::WireBytes;
using namespace std::chrono;

std::string RowDescription(int columns) {
  WireBytes t;
  t.U16(static_cast<std::uint16_t>(columns)).U32(0);
  for (int i = 0; i < columns; ++i) {
    t.Str("c" + std::to_string(i)).U64(0).U16(0).U8(0).U32(9).U16(0xFFFF).U16(1).U16(0);
    t.U32(0xFFFFFFFF).U16(0);
  }
  return WireBytes::Message('T', t);
}

// A type byte and a raw length field, then whatever the case appends.
std::string Frame(char type, std::uint32_t length, std::string_view rest = {}) {
  return WireBytes().U8(static_cast<std::uint8_t>(type)).U32(length).Raw(rest).str();
}

struct HostileCase {
  const char* name;
  std::string afterQuery;   // sent once the query arrives
  bool closeAfter;          // close the connection after sending, instead of waiting
  const char* errorHolds;   // the heart of the error text
};

TEST(HostileServer, EveryMalformedStreamFailsTheStatementAndTheConnection) {
  const std::string row = WireBytes::Message('D', WireBytes().U16(1).U32(1).Raw("x"));
  const std::vector<HostileCase> cases = {
      {"negative length", RowDescription(1) + Frame('D', 0xFFFFFFF0u, "ab"), false,
       "a 'D' message of 4294967276 bytes is larger than the limit of 268435456 bytes"},
      {"2 GiB length", RowDescription(1) + Frame('D', 0x80000000u, "ab"), false,
       "a 'D' message of 2147483644 bytes is larger than the limit of 268435456 bytes"},
      {"length shorter than itself", RowDescription(1) + Frame('D', 2), false,
       "invalid length 2 of a 'D' message"},
      {"value past the message end",
       RowDescription(1) + WireBytes::Message('D', WireBytes().U16(1).U32(100).Raw("abc")), false,
       "malformed data row message"},
      {"negative value count",
       RowDescription(1) + WireBytes::Message('D', WireBytes().U16(0xFFFF)), false,
       "malformed data row message"},
      {"truncated message, then the end", RowDescription(1) + Frame('D', 100, "0123456789"),
       true, "closed the connection"},
      {"truncated row description", Frame('T', 40, WireBytes().U16(3).U32(0).Str("a").str()), true,
       "closed the connection"},
      {"row description with a bad type pool index",
       WireBytes::Message('T', WireBytes().U16(1).U32(0).Str("a").U64(0).U16(0).U8(1).U32(7)),
       false, "malformed row description message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> done;
    ScriptedServer server([&](Peer& peer) {
      peer.AcceptLogin();
      EXPECT_EQ(peer.Read().first, 'Q');
      peer.Send(c.afterQuery);
      if (!c.closeAfter) {
        // Hold the connection until the client gave up on it.
        auto finished = done.get_future();
        finished.wait_for(10s);
      }
    });
    auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    largestAllocation = 0;

    auto rows = (*conn)->Query(core::Context::Background(), "select c0 from t", {});
    core::Error err;
    if (!rows) {
      err = rows.error();
    } else {
      while (true) {
        auto more = (*rows)->Next();
        if (!more) {
          err = more.error();
          break;
        }
        if (!*more) break;
      }
      (*rows)->Close();
    }
    ASSERT_TRUE(err) << "the stream was taken as a good result";
    EXPECT_TRUE(err.Text().starts_with("vertica: ")) << err.Text();
    EXPECT_NE(err.Text().find(c.errorHolds), std::string::npos) << err.Text();
    EXPECT_FALSE((*conn)->Reusable());
    // A length field is never taken as a size to allocate before the bytes arrive.
    ASSERT_GT(largestAllocation.load(), 0u) << "the counting operator new is not in use";
    EXPECT_LT(largestAllocation.load(), std::size_t{64} << 20) << "bytes in one allocation";
    rows = {};
    (*conn)->Close();
    done.set_value();
  }
}

TEST(HostileServer, InvalidUtf8ComesThroughAsBytesWithoutHarm) {
  ScriptedServer server([&](Peer& peer) {
    peer.AcceptLogin();
    EXPECT_EQ(peer.Read().first, 'Q');
    WireBytes t;
    t.U16(1).U32(0).Str("bad\xC3").U64(0).U16(0).U8(0).U32(9).U16(0xFFFF).U16(1).U16(0);
    t.U32(0xFFFFFFFF).U16(0);
    peer.Send('T', t);
    peer.Send('D', WireBytes().U16(1).U32(4).Raw("\xFF\xFE\xC0\x80"));
    peer.Send('C', WireBytes().Str("SELECT"));
    peer.Send('Z', WireBytes().U8('I'));
    EXPECT_EQ(peer.Read().first, 'Q');
    peer.Send('E', WireBytes().U8('S').Str("ERROR").U8('C').Str("42601").U8('M').Str("near \xFF\xFF").U8(0));
    peer.Send('Z', WireBytes().U8('I'));
  });
  auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto rows = (*conn)->Query(core::Context::Background(), "select 1", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ((*rows)->Columns()[0].Name, "bad\xC3");
  auto more = (*rows)->Next();
  ASSERT_TRUE(more.has_value() && *more);
  EXPECT_EQ(*(*rows)->Get(0), sql::Value(std::string("\xFF\xFE\xC0\x80")));
  more = (*rows)->Next();
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(*more);
  (*rows)->Close();
  rows = {};

  auto failed = (*conn)->Query(core::Context::Background(), "select 2", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("near \xFF\xFF"), std::string::npos) << failed.error().Text();
  EXPECT_TRUE((*conn)->Reusable());
  (*conn)->Close();
}

// Message types the driver does not know are skipped by their length, as the protocol
// advises for messages of newer servers; they cannot smuggle anything into the result.
TEST(HostileServer, UnknownMessageTypesAreSkippedByTheirLength) {
  ScriptedServer server([&](Peer& peer) {
    peer.AcceptLogin();
    EXPECT_EQ(peer.Read().first, 'Q');
    peer.Send(RowDescription(1));
    peer.Send(Frame('\0', 4));
    peer.Send('D', WireBytes().U16(1).U32(3).Raw("one"));
    peer.Send(Frame('\xFF', 4 + 3, std::string_view("D\0\0", 3)));  // looks like the start of a row
    peer.Send('W', WireBytes().Raw(std::string(60000, 'w')));
    peer.Send('D', WireBytes().U16(1).U32(3).Raw("two"));
    peer.Send('C', WireBytes().Str("SELECT"));
    peer.Send('Z', WireBytes().U8('I'));
  });
  auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto rows = (*conn)->Query(core::Context::Background(), "select c0 from t", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  std::vector<std::string> got;
  while (true) {
    auto more = (*rows)->Next();
    ASSERT_TRUE(more.has_value()) << more.error().Text();
    if (!*more) break;
    got.push_back(std::string(*(*rows)->Raw(0)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  (*rows)->Close();
  rows = {};
  EXPECT_TRUE((*conn)->Reusable());
  (*conn)->Close();
}

// A server that never ends its answer, with rows or with messages the driver skips: the
// request's deadline stops the reading within a row, and the statement is cancelled.
TEST(HostileServer, AServerThatSendsForeverIsStoppedByTheRequestsDeadline) {
  const std::string endless[] = {
      WireBytes::Message('D', WireBytes().U16(1).U32(5).Raw("hello")),
      Frame('!', 4 + 5, "noise"),
  };
  for (const std::string& message : endless) {
    SCOPED_TRACE(message.substr(0, 1));
    std::promise<std::string> cancelRequest;
    ScriptedServer server({
        [&](Peer& peer) {
          peer.AcceptLogin();
          EXPECT_EQ(peer.Read().first, 'Q');
          peer.Send(RowDescription(1));
          std::string batch;
          for (int i = 0; i < 1000; ++i) batch += message;
          // Until the client goes, bounded in case it never does.
          for (int i = 0; i < 200'000 && peer.TrySend(batch); ++i) {
          }
        },
        [&](Peer& peer) { cancelRequest.set_value(peer.ReadRaw(16)); },
    });
    auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 300ms);
    auto rows = (*conn)->Query(ctx, "select * from endless", {});
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    const auto start = steady_clock::now();
    std::int64_t read = 0;
    core::Error err;
    while (true) {
      auto more = (*rows)->Next();
      if (!more) {
        err = more.error();
        break;
      }
      ASSERT_TRUE(*more);
      ++read;
    }
    EXPECT_LT(steady_clock::now() - start, 2s) << read << " rows read";
    EXPECT_EQ(err.Text(), "context deadline exceeded");
    EXPECT_FALSE((*conn)->Reusable());
    (*rows)->Close();
    rows = {};
    (*conn)->Close();  // ends the sending script, so that the server takes the next connection
    // The statement is cancelled on the server as well: key 7/8 from the login.
    auto request = cancelRequest.get_future();
    ASSERT_EQ(request.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(request.get(), WireBytes().U32(16).U32(80877102).U32(7).U32(8).str());
  }
}

}  // namespace
}  // namespace vertica
