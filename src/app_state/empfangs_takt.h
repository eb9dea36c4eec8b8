#pragma once

#include <QString>

#include <chrono>
#include <cstdint>

namespace kelto {

// How the program receives while it is not in the foreground; the order is fixed.
enum class EmpfangsTakt { aus, staendig, viertelstunde, stunde, vierStunden, push };

namespace empfangs_takt {

// The minutes the vault file stores: 0, -1, 15, 60, 240, -2.
std::int64_t minuten(EmpfangsTakt takt);
// The first mode with these minutes; `aus` for any other number.
EmpfangsTakt vonMinuten(std::int64_t minuten);
// The interval of the periodic receive; zero for the modes that have none.
std::chrono::minutes abstand(EmpfangsTakt takt);
QString name(EmpfangsTakt takt);

}  // namespace empfangs_takt

}  // namespace kelto
