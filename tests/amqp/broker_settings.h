#pragma once
// The test broker's settings, as scripts/test-env exports them: for the tests and the shipping
// benchmark alike.
#include <cstdlib>
#include <string>

#include "config/service_config.h"

namespace amqp_test {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// True when scripts/test-env exported a broker.
inline bool HaveBroker() { return !Env("DV_TEST_RABBITMQ_PORT").empty(); }

// The broker's address and login as the service's configuration holds them.
inline config::RabbitMQSection BrokerConfig() {
  config::RabbitMQSection cfg;
  cfg.Host = Env("DV_TEST_RABBITMQ_HOST");
  cfg.Port = Env("DV_TEST_RABBITMQ_PORT");
  cfg.User = Env("DV_TEST_RABBITMQ_USER");
  cfg.Password = Env("DV_TEST_RABBITMQ_PASSWORD");
  return cfg;
}

}  // namespace amqp_test
