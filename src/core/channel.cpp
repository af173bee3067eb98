#include "core/channel.h"

namespace core {

const Error& ChannelClosed() {
  static const Error& err = *new Error(Error::New("send on closed channel"));  // never destroyed
  return err;
}

}  // namespace core
