// Earlier build a8ae0943 of the device screen.
const root = document.getElementById("root");
fetch("/apps", { headers: { Accept: "application/json" } })
  .then((response) => response.json())
  .then(({ apps }) => { root.textContent = apps.deviceName; })
  .catch(() => { root.textContent = "Brenvik OS"; });
