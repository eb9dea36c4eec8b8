#pragma once

namespace kelto {
class Home;

// The screens of the home view that stand before an identity is open: onboarding, the
// progress screen, the lock screen's frame and the key-store screen. Their full contents
// come with the security screens; these place the texts and the main action.
void registriereGrundBildschirme(Home& home);

}  // namespace kelto
