// Reads arbitrary bytes back as a DataPackage frame: never past the input,
// and whatever it accepts serialises and reads back to the same package.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "SRIDCardReader/servers/data_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto p = sr::DataPackage::readFrame(in);
  if (!p) return 0;
  if (p->dataslen() < 2 || p->datas().size() != static_cast<std::size_t>(p->dataslen() - 2) ||
      p->datas().size() + 7 > size || p->crc() != data[size - 1])
    std::abort();
  const sr::Bytes frame = p->getAllDatas();
  auto q = sr::DataPackage::readFrame(frame);
  if (!q || q->datas() != p->datas() || q->cmd() != p->cmd() || q->status() != p->status())
    std::abort();
  return 0;
}
