/*
 * Runs an AMQP connection on one owner thread, which after the dial is the only one to touch the
 * rabbitmq-c connection and the channel table. Channel methods wrap their work in a closure, and
 * ClientConnection::Call queues it, wakes the thread and waits for the result. Between batches of
 * requests the thread reads incoming frames and pushes deliveries into the DeliveryQueue of their
 * consumer, where other threads pop them. A broker error on a channel ends that channel alone,
 * while a connection error, a library failure or a local close ends the connection, closes its
 * queues, fails the waiting requests and then calls the close listeners.
 */
#include "amqp/client.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "core/descriptors.h"
#include "textfmt/format.h"

namespace amqp {

// One shared instance, created on first use, which callers can recognise with Is(), as
// ClientConnection::Close does. Its text has the form that ServerException gives to errors sent by
// the broker.
const core::Error& ErrClosed() {
  static const core::Error err =
      core::Error::New("Exception (504) Reason: \"channel/connection is not open\"");
  return err;
}

namespace {

// Borrows the string without copying it, so the string has to outlive the library call that gets
// the view. The const_cast is needed because amqp_bytes_t holds a plain void pointer.
amqp_bytes_t Bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// Copies by length, so zero bytes inside a message body survive and the result no longer depends
// on the library's buffers.
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// Splits the value because tv_usec has to stay below one million: 2500 ms becomes 2 s and 500000
// us.
timeval ToTimeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000),
                 static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

// An amqp_table_t view of a FieldTable; valid while both live.
class TableView {
 public:
  // Keys and texts are not copied; the entries point into `table`. An absent table gives no
  // entries, the same as an empty one, so a caller that has to tell them apart must test the
  // optional itself, as PropertiesView does.
  explicit TableView(const std::optional<FieldTable>& table) {
    if (!table) return;
    entries_.reserve(table->size());
    for (const auto& [key, value] : *table) {
      amqp_table_entry_t e{};
      e.key = Bytes(key);
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
              e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
              e.value.value.boolean = v;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              e.value.kind = AMQP_FIELD_KIND_I64;
              e.value.value.i64 = v;
            } else if constexpr (std::is_same_v<T, double>) {
              e.value.kind = AMQP_FIELD_KIND_F64;
              e.value.value.f64 = v;
            } else {
              // Takes the alternative that is left, the text. A new alternative in the variant
              // would also land here and fail to compile unless it can be passed as a std::string.
              e.value.kind = AMQP_FIELD_KIND_UTF8;
              e.value.value.bytes = Bytes(v);
            }
          },
          value);
      entries_.push_back(e);
    }
  }
  // The result points into entries_, so callers keep the view in a named local until the library
  // call has returned.
  amqp_table_t Get() {
    return amqp_table_t{static_cast<int>(entries_.size()),
                        entries_.empty() ? nullptr : entries_.data()};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

// Integers of all widths come out as std::int64_t, so a reader needn't know which width the sender
// chose. Kinds without a case here, such as nested tables and arrays, are left out of the result,
// key included.
FieldTable ReadTable(const amqp_table_t& t) {
  FieldTable out;
  for (int i = 0; i < t.num_entries; ++i) {
    const amqp_table_entry_t& e = t.entries[i];
    const amqp_field_value_t& v = e.value;
    std::string key = Text(e.key);
    switch (v.kind) {
      case AMQP_FIELD_KIND_BOOLEAN: out[key] = v.value.boolean != 0; break;
      case AMQP_FIELD_KIND_I8: out[key] = std::int64_t{v.value.i8}; break;
      case AMQP_FIELD_KIND_U8: out[key] = std::int64_t{v.value.u8}; break;
      case AMQP_FIELD_KIND_I16: out[key] = std::int64_t{v.value.i16}; break;
      case AMQP_FIELD_KIND_U16: out[key] = std::int64_t{v.value.u16}; break;
      case AMQP_FIELD_KIND_I32: out[key] = std::int64_t{v.value.i32}; break;
      case AMQP_FIELD_KIND_U32: out[key] = std::int64_t{v.value.u32}; break;
      case AMQP_FIELD_KIND_I64: out[key] = std::int64_t{v.value.i64}; break;
      case AMQP_FIELD_KIND_U64:
      case AMQP_FIELD_KIND_TIMESTAMP: out[key] = static_cast<std::int64_t>(v.value.u64); break;
      case AMQP_FIELD_KIND_F32: out[key] = double{v.value.f32}; break;
      case AMQP_FIELD_KIND_F64: out[key] = v.value.f64; break;
      case AMQP_FIELD_KIND_UTF8:
      case AMQP_FIELD_KIND_BYTES: out[key] = Text(v.value.bytes); break;
      default: break;
    }
  }
  return out;
}

// Basic properties for a publish; strings point into `message`.
struct PropertiesView {
  amqp_basic_properties_t props{};
  TableView headers;
  explicit PropertiesView(const Publishing& m) : headers(m.Headers) {
    // The library sends a property only when its flag is set. An empty string leaves the flag
    // clear, so the receiver sees the property as absent rather than empty.
    auto text = [&](const std::string& s, amqp_bytes_t& field, amqp_flags_t flag) {
      if (!s.empty()) {
        field = Bytes(s);
        props._flags |= flag;
      }
    };
    // Tests for presence, not for size: a table that is there but empty is sent as a header table
    // with no entries. props.headers points into the `headers` member, so the view has to be used
    // where it was built and not copied.
    if (m.Headers) {
      props.headers = headers.Get();
      props._flags |= AMQP_BASIC_HEADERS_FLAG;
    }
    text(m.ContentType, props.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG);
    text(m.ContentEncoding, props.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG);
    // 0 stands for "not set" here and for the priority below, so neither is ever sent as an
    // explicit 0.
    if (m.DeliveryMode != 0) {
      props.delivery_mode = m.DeliveryMode;
      props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    }
    if (m.Priority != 0) {
      props.priority = m.Priority;
      props._flags |= AMQP_BASIC_PRIORITY_FLAG;
    }
    text(m.CorrelationId, props.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG);
    text(m.ReplyTo, props.reply_to, AMQP_BASIC_REPLY_TO_FLAG);
    text(m.Expiration, props.expiration, AMQP_BASIC_EXPIRATION_FLAG);
    text(m.MessageId, props.message_id, AMQP_BASIC_MESSAGE_ID_FLAG);
    if (m.Timestamp) {
      props.timestamp = *m.Timestamp;
      props._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
    }
    text(m.Type, props.type, AMQP_BASIC_TYPE_FLAG);
    text(m.UserId, props.user_id, AMQP_BASIC_USER_ID_FLAG);
    text(m.AppId, props.app_id, AMQP_BASIC_APP_ID_FLAG);
  }
};

// Copies everything out of the library's message, so the caller can destroy it right afterwards,
// as Owner::Handle does. A property is read only when its flag is set; otherwise the field keeps
// its default.
Publishing ReadMessage(const amqp_message_t& m) {
  Publishing out;
  const amqp_basic_properties_t& p = m.properties;
  auto text = [&](amqp_flags_t flag, amqp_bytes_t b) {
    return (p._flags & flag) ? Text(b) : std::string();
  };
  if (p._flags & AMQP_BASIC_HEADERS_FLAG) out.Headers = ReadTable(p.headers);
  out.ContentType = text(AMQP_BASIC_CONTENT_TYPE_FLAG, p.content_type);
  out.ContentEncoding = text(AMQP_BASIC_CONTENT_ENCODING_FLAG, p.content_encoding);
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) out.DeliveryMode = p.delivery_mode;
  if (p._flags & AMQP_BASIC_PRIORITY_FLAG) out.Priority = p.priority;
  out.CorrelationId = text(AMQP_BASIC_CORRELATION_ID_FLAG, p.correlation_id);
  out.ReplyTo = text(AMQP_BASIC_REPLY_TO_FLAG, p.reply_to);
  out.Expiration = text(AMQP_BASIC_EXPIRATION_FLAG, p.expiration);
  out.MessageId = text(AMQP_BASIC_MESSAGE_ID_FLAG, p.message_id);
  if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) out.Timestamp = p.timestamp;
  out.Type = text(AMQP_BASIC_TYPE_FLAG, p.type);
  out.UserId = text(AMQP_BASIC_USER_ID_FLAG, p.user_id);
  out.AppId = text(AMQP_BASIC_APP_ID_FLAG, p.app_id);
  out.Body = Text(m.body);
  return out;
}

// Takes a copy of the broker's text, which lives in library memory. Code 404 with the text
// NOT_FOUND reads: Exception (404) Reason: "NOT_FOUND".
core::Error ServerException(std::uint16_t code, amqp_bytes_t text) {
  return core::Error::New(textfmt::Sprintf("Exception (%d) Reason: %q", int{code}, Text(text)));
}

core::Error LibraryError(int status) {
  return core::Error::New(amqp_error_string2(status));
}

// The socket of a dial in progress, and the way to end the dial from another thread: the
// run context's end writes to `cancelFd` (which the TCP connect waits on beside the socket)
// and shuts the socket down (which ends the library's handshake reads at once).
class DialCancel {
 public:
  // The counter starts at 0, so the descriptor is not readable until Cancel writes to it. Creation
  // can fail and leave a negative value, which Dial tests before it starts to connect.
  DialCancel() : cancelFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~DialCancel() {
    if (cancelFd_ >= 0) ::close(cancelFd_);
  }
  DialCancel(const DialCancel&) = delete;
  DialCancel& operator=(const DialCancel&) = delete;

  int CancelFd() const { return cancelFd_; }
  // Registers the socket now in use; -1 withdraws it. When Cancel came first, the new socket is
  // shut down here, so a cancel that falls between two addresses is not lost.
  void Use(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
    if (cancelled_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // Nothing reads the eventfd, so it stays readable after the write and a later poll for another
  // address ends at once too.
  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(cancelFd_, &one, sizeof(one));
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  std::mutex mu_;  // the descriptor is not closed while Cancel uses it (Use(-1) first)
  int cancelFd_;
  int fd_ = -1;
  bool cancelled_ = false;
};

// A TCP connection to host:port, non-blocking as the library expects its sockets, ended early
// by `cancel`. The first address that accepts wins; the time limit covers all of them.
core::Result<int> ConnectTcp(const std::string& host, int port, std::chrono::milliseconds limit,
                             DialCancel& cancel) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return core::Fail(std::string("dial tcp: lookup ") + host + ": " + ::gai_strerror(rc));
  }
  // Taken once, after the name lookup, and shared by all addresses: with a limit of 5 s, if the
  // first address fails after 3 s the second has 2 s left.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string lastError = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      const int err = errno;
      // With no descriptors left the next address would fare no better, so the search ends here
      // with an error that names the cause. Other socket failures, such as an unsupported address
      // family, only move on to the next address.
      if (core::IsOutOfDescriptorsErrno(err)) {
        ::freeaddrinfo(found);
        return core::Fail(core::SystemError("dial tcp " + host + ":" + service, err));
      }
      lastError = std::strerror(err);
      continue;
    }
    // Registered before the connect starts, so that a cancel from here on finds the socket.
    cancel.Use(fd);
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // The usual answer of a non-blocking connect: the attempt is under way and its outcome has
      // to be waited for.
      if (err == EINPROGRESS) {
        err = 0;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel.CancelFd(), POLLIN, 0}};
        while (true) {
          // Worked out again in each round, so an interrupted poll does not extend the limit. Less
          // than one millisecond rounds down to 0 and counts as timed out.
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
          if (left.count() <= 0) {
            err = ETIMEDOUT;
            break;
          }
          int n = ::poll(fds, 2, static_cast<int>(left.count()));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            err = errno;
            break;
          }
          // Looked at before the socket, because Cancel also shuts the socket down and both can be
          // ready together. The cancel then decides the error.
          if (fds[1].revents != 0) {
            err = ECANCELED;
            break;
          }
          if (fds[0].revents != 0) {
            // A ready socket only means that the attempt is over. SO_ERROR tells how it went: 0
            // for connected, otherwise the errno of the failure.
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            break;
          }
        }
      }
    }
    if (err == 0) {
      ::freeaddrinfo(found);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The socket stays registered with `cancel`, so the login that follows in Dial can still be
      // ended from outside.
      return fd;
    }
    // Withdrawn before the close: the system may give the number to another file at once, and a
    // late Cancel would then shut down the wrong one.
    cancel.Use(-1);
    ::close(fd);
    lastError = std::strerror(err);
    // The cancel and the deadline apply to the remaining addresses as well, so both end the
    // search. After a refusal or an unreachable host the next address is tried.
    if (err == ECANCELED || err == ETIMEDOUT) break;
  }
  ::freeaddrinfo(found);
  return core::Fail("dial tcp " + host + ":" + service + ": " + lastError);
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             core::Clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Shared by the Channel handle and the owner's table, so it lives as long as either needs it.
// `closed` is atomic because IsClosed reads it from other threads.
struct Channel::State {
  std::atomic<bool> closed{false};
  std::map<std::string, std::shared_ptr<DeliveryQueue>> consumers;  // owner thread only

  // The flag is set before the queues close, so a reader whose Pop comes back empty because of
  // this already sees the channel as closed.
  void CloseAll() {
    closed = true;
    for (auto& [tag, q] : consumers) q->Close();
    consumers.clear();
  }
};

// Everything the owner thread touches: the rabbitmq-c connection and the channel table.
struct Owner {
  amqp_connection_state_t conn = nullptr;
  std::map<std::uint16_t, std::shared_ptr<Channel::State>> channels;
  // Starts at 1 because AMQP keeps channel 0 for the connection itself.
  std::uint16_t nextChannel = 1;
  int channelMax = 0;
  core::Error deathError;  // set when the connection has ended
  bool dead = false;

  // The first cause wins; later calls change nothing. The library's connection is not freed here,
  // since callers further up may still be using it: Run frees it once it sees `dead`. An empty
  // error marks a local close.
  void Die(core::Error err) {
    if (dead) return;
    dead = true;
    deathError = err ? err : core::Error();
    for (auto& [id, ch] : channels) ch->CloseAll();
    channels.clear();
  }

  std::shared_ptr<Channel::State> Find(std::uint16_t id) {
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : it->second;
  }

  void ForgetChannel(std::uint16_t id) {
    if (auto ch = Find(id)) ch->CloseAll();
    channels.erase(id);
  }

  // The broker closed channel `id` (its answer to a failed call, or on its own).
  core::Error ChannelClosedByServer(std::uint16_t id, const amqp_channel_close_t& m) {
    // The error copies the broker's text before anything else is sent, as `m` points into library
    // memory. The close-ok is what lets both sides use the channel number again.
    core::Error err = ServerException(m.reply_code, m.reply_text);
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    ForgetChannel(id);
    return err;
  }

  core::Error ConnectionClosedByServer(const amqp_connection_close_t& m) {
    core::Error err = ServerException(m.reply_code, m.reply_text);
    amqp_connection_close_ok_t ok{};
    // Goes out on channel 0, where the protocol carries methods that concern the whole connection.
    amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    Die(err);
    return err;
  }

  // The outcome of a synchronous call on channel `id`.
  core::Error Check(std::uint16_t id, amqp_rpc_reply_t reply) {
    // Decides how far a failure reaches: a channel close from the broker ends channel `id` only,
    // while a connection close or a library error ends the connection with all its channels.
    switch (reply.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return {};
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          return ChannelClosedByServer(id, *static_cast<amqp_channel_close_t*>(reply.reply.decoded));
        }
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          return ConnectionClosedByServer(
              *static_cast<amqp_connection_close_t*>(reply.reply.decoded));
        }
        return core::Error::New("unexpected server reply");
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      default: {
        // A time-out or a socket failure leaves the connection in an unknown state.
        core::Error err = LibraryError(reply.library_error);
        Die(err);
        return err;
      }
    }
  }

  // For calls the broker does not answer, such as publish and ack. OK only means that the library
  // took the data; if the broker objects, its channel close arrives later as a frame and is dealt
  // with in Handle.
  core::Error CheckStatus(int status) {
    if (status == AMQP_STATUS_OK) return {};
    core::Error err = LibraryError(status);
    Die(err);
    return err;
  }

  // One frame read between requests.
  void Handle(const amqp_frame_t& frame) {
    // Heartbeats and other frames without a method need no action. The header and body frames of a
    // message are collected by amqp_read_message in the cases below.
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    std::uint16_t id = frame.channel;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        auto* m = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
        Delivery d;
        d.ConsumerTag = Text(m->consumer_tag);
        d.DeliveryTag = m->delivery_tag;
        d.Redelivered = m->redelivered != 0;
        d.Exchange = Text(m->exchange);
        d.RoutingKey = Text(m->routing_key);
        amqp_message_t message;
        // The content follows its deliver method as separate frames on the same channel, so it has
        // to be read before the next frame is handled.
        amqp_rpc_reply_t r = amqp_read_message(conn, id, &message, 0);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
          Check(id, r);
          return;
        }
        d.Message = ReadMessage(message);
        amqp_destroy_message(&message);
        // A delivery still on its way when its consumer was cancelled finds no queue and is
        // dropped. Its content has been read by then, so the frames stay in step.
        if (auto ch = Find(id)) {
          auto it = ch->consumers.find(d.ConsumerTag);
          if (it != ch->consumers.end()) it->second->Push(std::move(d));
        }
        return;
      }
      // A message the broker could not route or hand over comes back with its content. It is read
      // and discarded so that its frames do not get in the way of the next method.
      case AMQP_BASIC_RETURN_METHOD: {
        amqp_message_t message;
        amqp_rpc_reply_t r = amqp_read_message(conn, id, &message, 0);
        if (r.reply_type == AMQP_RESPONSE_NORMAL) {
          amqp_destroy_message(&message);
        } else {
          Check(id, r);
        }
        return;
      }
      // The broker ended one consumer, for instance because its queue was deleted. Only that
      // DeliveryQueue closes; the channel and its other consumers go on.
      case AMQP_BASIC_CANCEL_METHOD: {
        auto* m = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
        if (auto ch = Find(id)) {
          auto it = ch->consumers.find(Text(m->consumer_tag));
          if (it != ch->consumers.end()) {
            it->second->Close();
            ch->consumers.erase(it);
          }
        }
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD:
        ChannelClosedByServer(id, *static_cast<amqp_channel_close_t*>(frame.payload.method.decoded));
        return;
      case AMQP_CONNECTION_CLOSE_METHOD:
        ConnectionClosedByServer(*static_cast<amqp_connection_close_t*>(frame.payload.method.decoded));
        return;
      default:
        return;
    }
  }

  // Reads every frame that is ready, sending a heartbeat when one is due. Never blocks.
  void Pump() {
    timeval zero{0, 0};
    while (!dead) {
      amqp_frame_t frame;
      int status = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
      if (status == AMQP_STATUS_TIMEOUT) break;
      if (status != AMQP_STATUS_OK) {
        Die(LibraryError(status));
        break;
      }
      Handle(frame);
      // Comes after Handle, because the decoded method lives in the buffers that may be released
      // here. The connection is still valid even if Handle ended it, as Die leaves the freeing to
      // Run.
      amqp_maybe_release_buffers_on_channel(conn, frame.channel);
    }
  }
};

// Held through a shared_ptr by both the caller and the owner thread, so a caller whose context
// ends can leave while the operation still runs. The flags and the result are guarded by `mu`.
struct ClientConnection::Request {
  Op op;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  bool cancelled = false;
  core::Error result;
};

// ---- DeliveryQueue ----

void DeliveryQueue::Push(Delivery d) {
  {
    std::lock_guard lock(mu_);
    // After Close new deliveries are dropped, but those already queued can still be popped.
    if (closed_) return;
    items_.push_back(std::move(d));
  }
  cv_.notify_one();
}

void DeliveryQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<Delivery> DeliveryQueue::Pop(const core::Context& ctx) {
  // Declared before the lock so that the lock is released first on return: the callback's
  // destructor waits for a running callback, which itself needs mu_. Taking mu_ in the callback
  // keeps its wake-up from falling between the test of the condition and the start of the wait.
  std::stop_callback onStop(ctx.StopToken(), [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
  // An ended context wins over queued items, which then stay in the queue. A closed queue is
  // drained first: with two items left, Pop gives both and then nullopt.
  if (items_.empty() || ctx.Done()) return std::nullopt;
  Delivery d = std::move(items_.front());
  items_.pop_front();
  return d;
}

// ---- ClientConnection ----

core::Result<std::shared_ptr<ClientConnection>> ClientConnection::Dial(const DialConfig& config,
                                                                      const core::Context& ctx) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  std::string url = config.url;  // amqp_parse_url decodes in place
  // The parsed fields point into `url`, which therefore has to stay alive and unchanged until the
  // login is done.
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (int status = amqp_parse_url(url.data(), &info); status != AMQP_STATUS_OK) {
    return core::Fail(LibraryError(status));
  }
  std::string vhost = info.vhost && *info.vhost ? info.vhost : "/";

  auto owner = std::make_unique<Owner>();
  owner->conn = amqp_new_connection();
  if (owner->conn == nullptr) return core::Fail("amqp: out of memory");
  // Frees the library's connection, and the socket once it has been handed over, on each early
  // return. It is declared after `owner`, so it runs while the Owner still exists.
  struct Guard {
    Owner* o;
    ~Guard() {
      if (o) amqp_destroy_connection(o->conn);
    }
  } guard{owner.get()};

  amqp_socket_t* socket = amqp_tcp_socket_new(owner->conn);
  if (socket == nullptr) return core::Fail("amqp: cannot create a socket");
  // The end of `ctx` ends the dial at once, in the TCP connect or in the handshake; the
  // callback is gone before the socket is handed on or closed with the library's connection.
  DialCancel cancel;
  if (cancel.CancelFd() < 0) return core::Fail(core::SystemError("amqp: eventfd", errno));
  // Declared after `cancel`, so it is destroyed first and the callback can't use a DialCancel that
  // is gone. The optional lets the callback be removed at a chosen point below.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  onStop.emplace(ctx.StopToken(), std::function<void()>([&cancel] { cancel.Cancel(); }));
  auto fd = ConnectTcp(info.host, info.port, config.connectTimeout, cancel);
  if (!fd) {
    onStop.reset();
    // When the context ended the dial, its own error is reported rather than the socket error that
    // the cancel caused.
    if (ctx.Done()) return core::Fail(ctx.Err());
    return core::Fail(fd.error());
  }
  amqp_tcp_socket_set_sockfd(socket, *fd);  // the library closes it with the connection
  timeval connectTimeout = ToTimeval(config.connectTimeout);
  // The login gets this limit afresh, so connecting and logging in can together take up to about
  // twice connectTimeout.
  amqp_set_handshake_timeout(owner->conn, &connectTimeout);
  timeval rpcTimeout = ToTimeval(config.rpcTimeout);
  amqp_set_rpc_timeout(owner->conn, &rpcTimeout);

  amqp_table_entry_t props[2];
  props[0].key = amqp_cstring_bytes("product");
  props[0].value.kind = AMQP_FIELD_KIND_UTF8;
  props[0].value.value.bytes = amqp_cstring_bytes("database-vertica");
  props[1].key = amqp_cstring_bytes("connection_name");
  props[1].value.kind = AMQP_FIELD_KIND_UTF8;
  props[1].value.value.bytes = amqp_cstring_bytes("database-vertica");
  amqp_table_t properties{2, props};
  // Channel limit and frame size: the broker's suggestion (0). The locale is en_US.
  amqp_rpc_reply_t reply = amqp_login_with_properties(
      owner->conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE,
      static_cast<int>(config.heartbeat.count()), &properties, AMQP_SASL_METHOD_PLAIN, info.user,
      info.password);
  // The callback is removed and the descriptor withdrawn before the reply is looked at, so the end
  // of `ctx` no longer touches the connection. The context is tested first because a cancelled
  // login shows up as a mere library error.
  onStop.reset();
  cancel.Use(-1);
  if (ctx.Done()) return core::Fail(ctx.Err());
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    return core::Fail(
        ServerException(static_cast<amqp_connection_close_t*>(reply.reply.decoded)->reply_code,
                        static_cast<amqp_connection_close_t*>(reply.reply.decoded)->reply_text));
  }
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    return core::Fail(reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                          ? LibraryError(reply.library_error)
                          : core::Error::New("amqp: login refused"));
  }
  owner->channelMax = amqp_get_channel_max(owner->conn);
  // 0 means that no limit was agreed, so the largest 16-bit channel number applies.
  if (owner->channelMax <= 0) owner->channelMax = 65535;

  std::shared_ptr<ClientConnection> c(new ClientConnection());
  c->config_ = config;
  c->sockFd_ = amqp_get_sockfd(owner->conn);
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  // The address is only kept as information: if it can't be read it stays empty and the dial goes
  // on. IPv6 is put in brackets to set off the port, as in [::1]:40000.
  if (getsockname(c->sockFd_, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (local.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&local);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
      port = ntohs(a->sin_port);
      c->localAddr_ = std::string(host) + ":" + std::to_string(port);
    } else if (local.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&local);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
      port = ntohs(a->sin6_port);
      c->localAddr_ = "[" + std::string(host) + "]:" + std::to_string(port);
    }
  }
  c->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wakeFd_ < 0) {
    const int err = errno;
    c->dead_ = true;  // no owner thread to close through: the guard frees the connection
    return core::Fail(core::SystemError("amqp: eventfd", err));
  }
  // From here on the guard no longer frees the connection. The Owner has to be in place before the
  // thread starts, since Run uses it at once.
  guard.o = nullptr;
  c->owner_ = std::move(owner);
  try {
    // The thread gets a plain pointer: a shared one would keep the object alive from inside and
    // its destructor would never run. The destructor joins the thread, so the pointer stays valid.
    c->thread_ = std::thread([raw = c.get()] { raw->Run(); });
  } catch (const std::system_error& e) {
    // No owner thread to close through: the library's connection (and its socket) goes here.
    amqp_destroy_connection(c->owner_->conn);
    c->dead_ = true;
    return core::Fail(core::ErrorOfException("amqp: connection thread", e));
  }
  return c;
}

// Close makes Run leave its loop, which lets the join finish. The eventfd is closed last because
// the thread polls it until then.
ClientConnection::~ClientConnection() {
  Close();
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ClientConnection::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
}

void ClientConnection::ShutdownSocket() {
  // Run destroys the connection and sets sockFd_ to -1 under the same lock, so the shutdown can't
  // reach a descriptor number that has been closed and given out again.
  std::lock_guard lock(fdMu_);
  if (sockFd_ >= 0) ::shutdown(sockFd_, SHUT_RDWR);
}

// A request that has been running longer than the write stall limit means the broker takes
// nothing more: shutting the socket down makes the blocked call return and end the connection.
void ClientConnection::WatchStall() {
  // 0 means that no operation is running, so an idle connection is not taken for a stalled one.
  std::int64_t started = opStartedNs_.load();
  if (started != 0 &&
      NowNs() - started > std::chrono::duration_cast<std::chrono::nanoseconds>(
                              config_.writeStallLimit)
                              .count()) {
    ShutdownSocket();
  }
}

// Must not be called from inside an operation: the owner thread would wait for itself. `op` may
// run after the caller has left on an ended context, so with such a context it has to own what it
// uses.
core::Error ClientConnection::Call(const core::Context& ctx, Op op) {
  WatchStall();
  auto req = std::make_shared<Request>();
  req->op = std::move(op);
  {
    std::lock_guard lock(mu_);
    // Run sets stopped_ and takes the remaining requests under this lock, so a request is either
    // refused here or finished there, and none is left waiting.
    if (stopped_) return ErrClosed();
    requests_.push_back(req);
  }
  Wake();
  std::stop_callback onStop(ctx.StopToken(), [&] {
    std::lock_guard lock(req->mu);
    req->cv.notify_all();
  });
  std::unique_lock lock(req->mu);
  // `done` is tested before the context, so a finished request returns its result even if the
  // context has ended meanwhile.
  while (!req->done) {
    if (ctx.Done()) {
      // The request owns its data, so it may still run (or be skipped) after we leave.
      req->cancelled = true;
      return ctx.Err();
    }
    // Waits in steps of one second so that a waiting caller can itself detect a stalled write; the
    // owner thread can't, being the one that is blocked. req->mu is released around that check.
    req->cv.wait_for(lock, std::chrono::seconds(1));
    if (!req->done) {
      lock.unlock();
      WatchStall();
      lock.lock();
    }
  }
  return req->result;
}

void ClientConnection::Run() {
  Owner& o = *owner_;
  while (true) {
    // Requests first, in order.
    std::deque<std::shared_ptr<Request>> batch;
    {
      std::lock_guard lock(mu_);
      // Takes the whole queue at once and holds the lock only for the swap, so callers can queue
      // more while the operations run.
      batch.swap(requests_);
    }
    for (auto& req : batch) {
      bool skip;
      {
        std::lock_guard lock(req->mu);
        // A cancel counts only until this point; an operation that has started runs to its end.
        skip = req->cancelled;
        req->started = true;
      }
      core::Error result;
      // An earlier request of the same batch, or a frame it read, may have ended the connection.
      // The rest of the batch then fails without touching it.
      if (o.dead) {
        result = ErrClosed();
      } else if (!skip) {
        opStartedNs_.store(NowNs());
        result = req->op(o);
        opStartedNs_.store(0);
      }
      {
        std::lock_guard lock(req->mu);
        req->done = true;
        req->result = result;
      }
      req->cv.notify_all();
    }
    if (!o.dead) o.Pump();
    if (o.dead) break;

    // poll only sees what is still in the kernel. Bytes or frames the library has already taken in
    // would not wake it, so the sleep is skipped while there are some.
    bool pending = amqp_data_in_buffer(o.conn) || amqp_frames_enqueued(o.conn);
    {
      std::lock_guard lock(mu_);
      pending = pending || !requests_.empty();
    }
    if (!pending) {
      pollfd fds[2] = {{sockFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      ::poll(fds, 2, 1000);  // at least once a second: heartbeats are due every few seconds
      // Resets the counter, which adds up the wakes since the last read. Left unread it would keep
      // the descriptor readable and each later poll would return at once.
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] auto r = ::read(wakeFd_, &n, sizeof(n));
      }
    }
  }

  // The connection has ended: fail what waits and tell the listeners.
  {
    std::lock_guard lock(fdMu_);
    amqp_destroy_connection(o.conn);
    o.conn = nullptr;
    sockFd_ = -1;
  }
  std::vector<std::function<void(core::Error)>> listeners;
  std::deque<std::shared_ptr<Request>> rest;
  {
    // All of this changes in one step, so a NotifyClose that comes at the same time either gets
    // its listener into this list or finds stopped_ set and the error in place. No listener is
    // missed or called twice.
    std::lock_guard lock(mu_);
    stopped_ = true;
    closeError_ = o.deathError;
    listeners.swap(closeListeners_);
    rest.swap(requests_);
  }
  dead_ = true;
  cv_.notify_all();
  for (auto& req : rest) {
    {
      std::lock_guard lock(req->mu);
      req->done = true;
      req->result = ErrClosed();
    }
    req->cv.notify_all();
  }
  // Runs on the owner thread without a lock held, so a listener may call back into the connection.
  // It must not drop the last reference to it, as the destructor would join the thread it runs on.
  for (auto& l : listeners) l(o.deathError);
}

// A listener added in time is called by the owner thread. One added after the end is called right
// here on the caller's thread, with the saved error.
void ClientConnection::NotifyClose(std::function<void(core::Error)> listener) {
  core::Error err;
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      closeListeners_.push_back(std::move(listener));
      return;
    }
    err = closeError_;
  }
  listener(err);
}

core::Error ClientConnection::Close() {
  if (dead_) return {};
  // Asks the broker to close and waits for its answer. Die follows whatever the answer was, so Run
  // leaves its loop even after a failed close.
  core::Error err = Call(core::Context::Background(), [](Owner& o) -> core::Error {
    amqp_rpc_reply_t r = amqp_connection_close(o.conn, AMQP_REPLY_SUCCESS);
    core::Error result;
    if (r.reply_type != AMQP_RESPONSE_NORMAL) result = core::Error::New("connection close failed");
    o.Die(core::Error());  // a local close: listeners get no error
    return result;
  });
  // The connection ended on its own between the test above and the call. It is closed, as the
  // caller wanted, so this is no error.
  if (err.Is(ErrClosed())) return {};
  // The owner ends right after the close: wait for it, so IsClosed() holds on return.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
  return err;
}

core::Result<std::shared_ptr<Channel>> ClientConnection::OpenChannel() {
  std::uint16_t id = 0;
  std::shared_ptr<Channel::State> state;
  core::Error err = Call(core::Context::Background(), [&](Owner& o) -> core::Error {
    // The lowest free number from nextChannel on, wrapping around.
    for (int tries = 0; tries < o.channelMax; ++tries) {
      std::uint16_t candidate = o.nextChannel;
      // Keeps the numbers within 1 to channelMax: with a limit of 10, 9 is followed by 10 and 10
      // by 1, and 0 never comes up.
      o.nextChannel = static_cast<std::uint16_t>(o.nextChannel % o.channelMax + 1);
      if (!o.channels.contains(candidate)) {
        id = candidate;
        break;
      }
    }
    if (id == 0) return core::Error::New("amqp: no free channel");
    amqp_channel_open(o.conn, id);
    // The state enters the table only once the broker has agreed, so a refused number stays free.
    // `id` and `state` are captured by reference, so Call must not return before the operation has
    // run; keep a context here that does not end.
    if (core::Error e = o.Check(id, amqp_get_rpc_reply(o.conn))) return e;
    state = std::make_shared<Channel::State>();
    o.channels[id] = state;
    return {};
  });
  if (err) return core::Fail(err);
  return std::shared_ptr<Channel>(new Channel(shared_from_this(), id, state));
}

// ---- Channel ----

bool Channel::IsClosed() const { return state_->closed.load() || conn_->IsClosed(); }

core::Error Channel::ExchangeDeclare(const ExchangeParams& p) {
  if (IsClosed()) return ErrClosed();
  return conn_->Call(core::Context::Background(), [id = id_, state = state_, p](Owner& o) {
    // Tested again on the owner thread, because the channel may have closed while the request was
    // queued and its number may by now belong to a new channel. The other operations repeat the
    // test for the same reason.
    if (state->closed) return ErrClosed();
    TableView args(p.Args);
    // The literal 0 is the passive flag: the exchange is created when it is missing, not just
    // looked up.
    amqp_exchange_declare(o.conn, id, Bytes(p.Name), Bytes(p.Kind), 0, p.Durable, p.AutoDelete,
                          p.Internal, args.Get());
    return o.Check(id, amqp_get_rpc_reply(o.conn));
  });
}

core::Result<std::string> Channel::QueueDeclare(const QueueParams& p) {
  if (IsClosed()) return core::Fail(ErrClosed());
  // Shared with the operation, which writes the name the broker reports. For an empty p.Name that
  // is the one the broker made up, and the only way to learn it.
  auto name = std::make_shared<std::string>();
  core::Error err =
      conn_->Call(core::Context::Background(), [id = id_, state = state_, p, name](Owner& o) {
        if (state->closed) return ErrClosed();
        TableView args(p.Args);
        amqp_queue_declare_ok_t* ok = amqp_queue_declare(
            o.conn, id, Bytes(p.Name), 0, p.Durable, p.Exclusive, p.AutoDelete, args.Get());
        core::Error e = o.Check(id, amqp_get_rpc_reply(o.conn));
        if (!e && ok != nullptr) *name = Text(ok->queue);
        return e;
      });
  if (err) return core::Fail(err);
  return *name;
}

// `noWait` is accepted but has no effect: the call waits for the broker's answer, so a failed bind
// is reported here.
core::Error Channel::QueueBind(const std::string& queue, const std::string& exchange,
                               const std::string& key, bool /*noWait*/,
                               const std::optional<FieldTable>& args) {
  if (IsClosed()) return ErrClosed();
  return conn_->Call(core::Context::Background(),
                     [id = id_, state = state_, queue, exchange, key, args](Owner& o) {
                       if (state->closed) return ErrClosed();
                       TableView a(args);
                       amqp_queue_bind(o.conn, id, Bytes(queue), Bytes(exchange), Bytes(key),
                                       a.Get());
                       return o.Check(id, amqp_get_rpc_reply(o.conn));
                     });
}

core::Error Channel::Qos(std::uint32_t prefetchSize, std::uint16_t prefetchCount, bool global) {
  if (IsClosed()) return ErrClosed();
  return conn_->Call(core::Context::Background(), [=, id = id_, state = state_](Owner& o) {
    if (state->closed) return ErrClosed();
    amqp_basic_qos(o.conn, id, prefetchSize, prefetchCount, global);
    return o.Check(id, amqp_get_rpc_reply(o.conn));
  });
}

core::Error Channel::Publish(const core::Context& ctx, const std::string& exchange,
                             const std::string& routingKey, bool mandatory, bool immediate,
                             const Publishing& message) {
  if (IsClosed()) return ErrClosed();
  // The context does not cut a publish short: a record logged with a context that has already
  // ended (a stopping service) still goes out. A write the broker does not take is bounded by
  // the stall limit instead.
  (void)ctx;
  // The references are captured by value, so the request holds its own copies of the exchange, the
  // key and the message. The properties below point into that copy.
  return conn_->Call(core::Context::Background(), [=, id = id_, state = state_](Owner& o) {
    if (state->closed) return ErrClosed();
    PropertiesView props(message);
    int status = amqp_basic_publish(o.conn, id, Bytes(exchange), Bytes(routingKey), mandatory,
                                    immediate, &props.props, Bytes(message.Body));
    return o.CheckStatus(status);
  });
}

// Sends the whole span as one request, so no other request of this connection comes in between.
// The return value counts the bodies handed over before a failure: 2 if the third of five fails,
// with `err` set. It does not mean that the broker has confirmed them.
std::size_t Channel::PublishBodies(const std::string& exchange, const std::string& routingKey,
                                  std::span<const std::string> bodies, core::Error& err) {
  if (IsClosed()) {
    err = ErrClosed();
    return 0;
  }
  std::size_t sent = 0;
  err = conn_->Call(core::Context::Background(), [&, id = id_, state = state_](Owner& o) {
    if (state->closed) return ErrClosed();
    // No flag is set, so these messages carry no properties at all, not even a delivery mode.
    amqp_basic_properties_t props{};
    props._flags = 0;
    for (const std::string& body : bodies) {
      int status = amqp_basic_publish(o.conn, id, Bytes(exchange), Bytes(routingKey), false, false,
                                      &props, Bytes(body));
      // CheckStatus has already ended the connection, so the remaining bodies could not be sent.
      if (core::Error e = o.CheckStatus(status)) return e;
      ++sent;
    }
    return core::Error();
  });
  return sent;
}

core::Result<std::shared_ptr<DeliveryQueue>> Channel::Consume(const std::string& queue,
                                                              const std::string& consumerTag,
                                                              bool autoAck, bool exclusive,
                                                              bool noLocal, bool /*noWait*/,
                                                              const std::optional<FieldTable>& args) {
  if (IsClosed()) return core::Fail(ErrClosed());
  auto deliveries = std::make_shared<DeliveryQueue>();
  core::Error err = conn_->Call(
      core::Context::Background(),
      [=, id = id_, state = state_](Owner& o) {
        if (state->closed) return ErrClosed();
        TableView a(args);
        amqp_basic_consume_ok_t* ok = amqp_basic_consume(
            o.conn, id, Bytes(queue), Bytes(consumerTag), noLocal, autoAck, exclusive, a.Get());
        if (core::Error e = o.Check(id, amqp_get_rpc_reply(o.conn))) return e;
        // Deliveries are matched by the tag they carry. For an empty consumerTag the broker
        // invents one, so its answer is the key to use.
        std::string tag = ok != nullptr ? Text(ok->consumer_tag) : consumerTag;
        // Frames are handled on this same thread and only after this operation, so a delivery that
        // follows the broker's answer at once still finds its queue.
        state->consumers[tag] = deliveries;
        return core::Error();
      });
  if (err) return core::Fail(err);
  return deliveries;
}

core::Error Channel::Cancel(const std::string& consumerTag, bool /*noWait*/) {
  if (IsClosed()) return ErrClosed();
  return conn_->Call(core::Context::Background(), [=, id = id_, state = state_](Owner& o) {
    if (state->closed) return ErrClosed();
    amqp_basic_cancel(o.conn, id, Bytes(consumerTag));
    core::Error e = o.Check(id, amqp_get_rpc_reply(o.conn));
    // Looked up after Check, which may have closed the channel and emptied the map. Otherwise the
    // consumer goes away even if the broker's answer was an error, and what its queue already
    // holds can still be popped.
    auto it = state->consumers.find(consumerTag);
    if (it != state->consumers.end()) {
      it->second->Close();
      state->consumers.erase(it);
    }
    return e;
  });
}

// The tag counts within the channel that delivered the message, so the ack has to go through that
// same channel. With `multiple` it also covers all earlier deliveries not yet acknowledged there.
core::Error Channel::Ack(std::uint64_t tag, bool multiple) {
  if (IsClosed()) return ErrClosed();
  return conn_->Call(core::Context::Background(), [=, id = id_, state = state_](Owner& o) {
    if (state->closed) return ErrClosed();
    return o.CheckStatus(amqp_basic_ack(o.conn, id, tag, multiple));
  });
}

core::Error Channel::Nack(std::uint64_t tag, bool multiple, bool requeue) {
  if (IsClosed()) return ErrClosed();
  return conn_->Call(core::Context::Background(), [=, id = id_, state = state_](Owner& o) {
    if (state->closed) return ErrClosed();
    return o.CheckStatus(amqp_basic_nack(o.conn, id, tag, multiple, requeue));
  });
}

// Refuses a single delivery; Nack can refuse several at once through its `multiple` flag.
core::Error Channel::Reject(std::uint64_t tag, bool requeue) {
  if (IsClosed()) return ErrClosed();
  return conn_->Call(core::Context::Background(), [=, id = id_, state = state_](Owner& o) {
    if (state->closed) return ErrClosed();
    return o.CheckStatus(amqp_basic_reject(o.conn, id, tag, requeue));
  });
}

core::Error Channel::Close() {
  if (IsClosed()) return ErrClosed();
  return conn_->Call(core::Context::Background(), [id = id_, state = state_](Owner& o) {
    if (state->closed) return ErrClosed();
    amqp_rpc_reply_t r = amqp_channel_close(o.conn, id, AMQP_REPLY_SUCCESS);
    core::Error e = o.Check(id, r);
    // Done after a failed close too, so the number becomes free and the consumers' queues close.
    // If Check has already removed the channel, this changes nothing.
    o.ForgetChannel(id);
    return e;
  });
}

}  // namespace amqp
