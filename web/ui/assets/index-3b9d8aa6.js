// Device screen: the device name, one tile per visible app, and whether the device is online.
const APPS_PERIOD_MS = 3000;
const STATE_PERIOD_MS = 30000;
const JSON_HEADERS = { Accept: "application/json", "Content-Type": "application/json" };

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

const root = document.getElementById("root");
const header = element("header", "bar");
const logo = element("img", "logo");
logo.src = "/assets/logo-dark-8060cbbc.png";
logo.alt = "Brenvik OS";
const deviceName = element("h1", "device-name", "");
deviceName.id = "device-name";
const connection = element("span", "connection unknown", "…");
connection.id = "connection";
header.append(logo, deviceName, connection);
const tiles = element("main", "tiles");
tiles.id = "apps";
root.append(header, tiles);

async function getJson(path) {
  const response = await fetch(path, { headers: JSON_HEADERS });
  if (!response.ok) throw new Error(`${path} answered ${response.status}`);
  return response.json();
}

function tile(app) {
  const link = element("a", "tile");
  if (app.appUrl && app.appUrl !== "none") link.href = app.appUrl;
  const icon = element("img", "tile-icon");
  icon.src = app.appIcon && app.appIcon !== "none" ? app.appIcon : "/assets/logo-dark-8060cbbc.png";
  icon.alt = "";
  link.append(icon, element("span", "tile-name", app.name));
  return link;
}

async function refreshApps() {
  try {
    const { apps } = await getJson("/apps");
    deviceName.textContent = apps.deviceName;
    tiles.replaceChildren(...apps.list.filter((app) => app.isVisible === true).map(tile));
  } catch (error) {
    console.warn(error);
  }
}

async function refreshState() {
  try {
    const { state } = await getJson("/state");
    connection.textContent = state;
    connection.className = `connection ${state}`;
  } catch (error) {
    console.warn(error);
  }
}

refreshApps();
refreshState();
setInterval(refreshApps, APPS_PERIOD_MS);
setInterval(refreshState, STATE_PERIOD_MS);
