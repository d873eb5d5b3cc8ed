#include "ui/program_icon.h"

#include <QSize>
#include <QString>

// TOVARIN_ICON_SIZES comes from the build: the sizes of the PNGs in the
// resources, comma-separated.
#ifndef TOVARIN_ICON_SIZES
#error "TOVARIN_ICON_SIZES must list the icon sizes (ui/CMakeLists.txt)"
#endif

namespace tovarin {

QIcon program_icon() {
  QIcon icon;
  for (int size : {TOVARIN_ICON_SIZES}) {
    icon.addFile(QStringLiteral(":/tovarin/icons/tovarin-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

}  // namespace tovarin
