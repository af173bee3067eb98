#pragma once
// Plain records shared by the AMQP client, the publisher and the consumer server.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace amqp {

// An AMQP field table. Values the broker sends in other forms (arrays, decimals, nested
// tables) are left out when a table is read.
using FieldValue = std::variant<bool, std::int64_t, double, std::string>;
using FieldTable = std::map<std::string, FieldValue, std::less<>>;

// A message as published: the basic properties and the body. Empty texts and zero numbers
// are not sent.
struct Publishing {
  std::optional<FieldTable> Headers;
  std::string ContentType;
  std::string ContentEncoding;
  std::uint8_t DeliveryMode = 0;  // 0 or 1 transient, 2 persistent
  std::uint8_t Priority = 0;
  std::string CorrelationId;
  std::string ReplyTo;
  std::string Expiration;
  std::string MessageId;
  std::optional<std::uint64_t> Timestamp;  // seconds since the Unix epoch
  std::string Type;
  std::string UserId;
  std::string AppId;
  std::string Body;
};

class Channel;

// A message delivered to a consumer.
struct Delivery {
  Publishing Message;  // properties and body
  std::string ConsumerTag;
  std::uint64_t DeliveryTag = 0;
  bool Redelivered = false;
  std::string Exchange;
  std::string RoutingKey;
  // The channel it arrived on, which acknowledges it; empty for a delivery made by hand.
  std::weak_ptr<Channel> Acknowledger;
};

struct ExchangeParams {
  std::string Name;
  std::string Kind;  // direct, fanout, topic, headers
  bool Durable = false;
  bool AutoDelete = false;
  bool Internal = false;
  bool NoWait = false;
  std::optional<FieldTable> Args = std::nullopt;
};

struct QueueParams {
  std::string Name;  // empty: the broker chooses one
  bool Durable = false;
  bool AutoDelete = false;
  bool Exclusive = false;
  bool NoWait = false;
  std::optional<FieldTable> Args = std::nullopt;
};

}  // namespace amqp
