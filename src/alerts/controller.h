// What the API sees of the alert engine: whether it evaluates, and the switch.
#pragma once

namespace skerrywick::alerts {

class AlertController {
 public:
  virtual ~AlertController() = default;
  // True from switching on until switching off.
  virtual bool Active() const = 0;
  // Switches the evaluation loop on or off; idempotent. Switching off waits
  // until a pass in progress has finished.
  virtual void SetActive(bool active) = 0;
};

}  // namespace skerrywick::alerts
