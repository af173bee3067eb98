/*
 * Wraps one blocking broker connection and one current channel, which all the probe's operations
 * share. Calls that get a reply from the broker go through Check, which throws on a refusal, or
 * Tolerate, which reports it; Get inspects its own replies. A refusal closes the channel on the
 * broker's side, so Tolerate opens the next one and the probe stays usable. There is no locking,
 * so a probe belongs to one thread at a time.
 */
#pragma once
// A plain rabbitmq-c client for tests: sees the broker the way another program would (declares
// queues, reads messages with basic.get, publishes), independently of the code under test.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "broker_settings.h"

namespace amqp_test {

// Runs the test broker's control tool (stop_app, start_app, ...); true on success.
inline bool BrokerCtl(const std::string& args) {
  // The arguments are pasted unquoted into a shell command, so a string of several words becomes
  // several arguments. Output is discarded and only the exit status counts.
  std::string cmd = Env("DV_TEST_RABBITMQ_CTL") + " -q " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct ProbeMessage {
  std::string exchange;
  std::string routingKey;
  std::string body;
  // A bit mask: test it before relying on a property, since an unsent one has no meaningful value.
  amqp_flags_t propertyFlags = 0;  // which basic properties were sent
  std::map<std::string, std::string> headers;  // the text headers
};

class BrokerProbe {
 public:
  BrokerProbe() {
    conn_ = amqp_new_connection();
    // The socket belongs to the connection once created, so amqp_destroy_connection frees it and
    // the destructor has no separate step for it.
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    int port = std::atoi(Env("DV_TEST_RABBITMQ_PORT").c_str());
    // A broker that an earlier test restarted may still be opening its port: wait up to 20 s.
    int opened = AMQP_STATUS_OK;
    for (int attempt = 0; attempt < 40; ++attempt) {
      opened = amqp_socket_open(socket, Env("DV_TEST_RABBITMQ_HOST").c_str(), port);
      if (opened == AMQP_STATUS_OK) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (opened != AMQP_STATUS_OK) {
      throw std::runtime_error("probe: cannot reach the broker");
    }
    // The zero after the frame size turns heartbeats off, so a probe can sit idle between calls
    // without the broker dropping it.
    amqp_rpc_reply_t r = amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                    Env("DV_TEST_RABBITMQ_USER").c_str(),
                                    Env("DV_TEST_RABBITMQ_PASSWORD").c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("probe: login failed");
    OpenChannel();
  }
  ~BrokerProbe() {
    // Goes from the inside out: channel, connection, then the local state that both earlier calls
    // still use.
    amqp_channel_close(conn_, channel_, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }

  // A server-named exclusive queue bound to `exchange` with `key`.
  std::string BoundQueue(const std::string& exchange, const std::string& key) {
    // The last two flags make the queue exclusive and auto-deleted: only this connection can use
    // it, and it disappears with the probe.
    amqp_queue_declare_ok_t* ok =
        amqp_queue_declare(conn_, channel_, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    // Must come before `ok` is read, because the pointer is null after a refusal and Check throws
    // in that case.
    Check("queue.declare");
    // The library's byte strings have a length and no terminating zero, and this one lives in the
    // connection's memory, so it is copied out.
    std::string name(static_cast<char*>(ok->queue.bytes), ok->queue.len);
    amqp_queue_bind(conn_, channel_, amqp_cstring_bytes(name.c_str()),
                    amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()),
                    amqp_empty_table);
    Check("queue.bind");
    return name;
  }

  // Declares a named queue (not exclusive, auto-deleted) and binds it; returns false on refusal.
  void DeclareQueue(const std::string& name) {
    // All four flags are 0, so the queue outlives this probe and stays until it is deleted or the
    // broker restarts. A refusal throws.
    amqp_queue_declare(conn_, channel_, amqp_cstring_bytes(name.c_str()), 0, 0, 0, 0,
                       amqp_empty_table);
    Check("queue.declare");
  }
  void Bind(const std::string& queue, const std::string& exchange, const std::string& key) {
    amqp_queue_bind(conn_, channel_, amqp_cstring_bytes(queue.c_str()),
                    amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()),
                    amqp_empty_table);
    Check("queue.bind");
  }
  void DeleteQueue(const std::string& name) {
    // The two zeros drop the conditions "if unused" and "if empty", so consumers or waiting
    // messages do not prevent the deletion.
    amqp_queue_delete(conn_, channel_, amqp_cstring_bytes(name.c_str()), 0, 0);
    Tolerate();
  }

  // Ready messages (not counting those delivered and unacknowledged); -1 if the queue is absent.
  int ReadyCount(const std::string& queue) {
    // The 1 makes the declaration passive: it looks the queue up without creating it. An absent
    // queue closes the channel, which Tolerate replaces before -1 is returned.
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(
        conn_, channel_, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    if (!Tolerate() || ok == nullptr) return -1;
    return static_cast<int>(ok->message_count);
  }

  // Consumers of the queue; -1 if the queue is absent.
  int ConsumerCount(const std::string& queue) {
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(
        conn_, channel_, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    if (!Tolerate() || ok == nullptr) return -1;
    return static_cast<int>(ok->consumer_count);
  }

  void DeclareExchange(const std::string& name, const std::string& type, bool durable) {
    // Declaring an existing exchange with the same settings succeeds; with another type or
    // durability the broker refuses and Check throws.
    amqp_exchange_declare(conn_, channel_, amqp_cstring_bytes(name.c_str()),
                          amqp_cstring_bytes(type.c_str()), 0, durable, 0, 0, amqp_empty_table);
    Check("exchange.declare");
  }
  void DeleteExchange(const std::string& name) {
    amqp_exchange_delete(conn_, channel_, amqp_cstring_bytes(name.c_str()), 0);
    Tolerate();
  }

  void Publish(const std::string& exchange, const std::string& key, const std::string& body) {
    // basic.publish has no reply, so a missing exchange goes unnoticed here; the broker closes the
    // channel and a later call meets the failure.
    amqp_basic_publish(conn_, channel_, amqp_cstring_bytes(exchange.c_str()),
                       amqp_cstring_bytes(key.c_str()), 0, 0, nullptr,
                       amqp_bytes_t{body.size(), const_cast<char*>(body.data())});
  }

  // The next message of `queue`, polling until `wait` has passed.
  std::optional<ProbeMessage> Get(const std::string& queue,
                                  std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      // The 1 means no acknowledgement: the broker forgets the message as soon as it is delivered,
      // so each message can be got only once.
      amqp_rpc_reply_t r = amqp_basic_get(conn_, channel_, amqp_cstring_bytes(queue.c_str()), 1);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("probe: basic.get failed");
      if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
        auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
        ProbeMessage m;
        m.exchange.assign(static_cast<char*>(ok->exchange.bytes), ok->exchange.len);
        m.routingKey.assign(static_cast<char*>(ok->routing_key.bytes), ok->routing_key.len);
        amqp_message_t message;
        // The content follows the get-ok reply on the same channel and has to be read before
        // another request is made there.
        if (amqp_read_message(conn_, channel_, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) {
          throw std::runtime_error("probe: reading the message failed");
        }
        m.body.assign(static_cast<char*>(message.body.bytes), message.body.len);
        m.propertyFlags = message.properties._flags;
        if (m.propertyFlags & AMQP_BASIC_HEADERS_FLAG) {
          const amqp_table_t& t = message.properties.headers;
          for (int i = 0; i < t.num_entries; ++i) {
            // The value is a union selected by `kind`, so only text entries may be read as bytes;
            // others are left out of the map.
            if (t.entries[i].value.kind != AMQP_FIELD_KIND_UTF8) continue;
            const amqp_bytes_t& k = t.entries[i].key;
            const amqp_bytes_t& v = t.entries[i].value.value.bytes;
            m.headers[std::string(static_cast<char*>(k.bytes), k.len)] =
                std::string(static_cast<char*>(v.bytes), v.len);
          }
        }
        // Safe only after the body and headers have been copied, as this releases the memory they
        // point into.
        amqp_destroy_message(&message);
        return m;
      }
      // Checked after an attempt, so even a wait of zero looks at the queue once.
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  void OpenChannel() {
    // Each channel gets a new number, starting at 1, as 0 is reserved for the connection itself.
    ++channel_;
    amqp_channel_open(conn_, channel_);
    Check("channel.open");
  }
  void Check(const char* what) {
    if (!Tolerate()) throw std::runtime_error(std::string("probe: ") + what + " refused");
  }
  // False when the broker refused the last call; the channel is replaced then.
  bool Tolerate() {
    // Reports on the latest synchronous call only, so it must run before another one is made.
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return true;
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      // The broker's close has to be confirmed on the old channel number, so this comes before
      // OpenChannel moves `channel_` on.
      amqp_send_method(conn_, channel_, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      OpenChannel();
      return false;
    }
    // Anything other than a closed channel, such as a closed connection or a socket error, cannot
    // be mended by a new channel.
    throw std::runtime_error("probe: connection failed");
  }

  amqp_connection_state_t conn_;
  amqp_channel_t channel_ = 0;
};

}  // namespace amqp_test
