/*
 * Both answers are looked up again on each call, with nothing cached here.
 */
#include "core/base/abi_io.h"

#include <QString>
#include <QSysInfo>
#include <QtGlobal>

bool underTest() {
    return qEnvironmentVariableIsSet(kTestModeVariable);
}

bool isArm64() {
    return QSysInfo::productType() == u"android" && QSysInfo::buildCpuArchitecture() == u"arm64";
}
