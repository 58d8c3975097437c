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
const empty = element("p", "empty", "No apps on this device yet");
empty.id = "no-apps";
empty.hidden = true;
root.append(header, tiles, empty);

async function getJson(path) {
  const response = await fetch(path, { headers: JSON_HEADERS });
  if (!response.ok) throw new Error(`${path} answered ${response.status}`);
  return response.json();
}

// The first letters of the name's first two words ("Meeting Room Display": "MR").
function initials(name) {
  const words = name.trim().split(/\s+/).filter((word) => word.length > 0);
  if (words.length === 0) return "?";
  return words.slice(0, 2).map((word) => Array.from(word)[0].toUpperCase()).join("");
}

// A colour of the name's own, the same on every screen and every refresh: one of twelve hues a
// twelfth of the colour wheel apart, so that two names seldom look alike.
function nameColour(name) {
  let hash = 2166136261;
  for (const character of name) {
    hash ^= character.codePointAt(0);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return `hsl(${(hash % 12) * 30}, 60%, 38%)`;
}

function initialsBadge(name) {
  const badge = element("span", "tile-icon tile-initials", initials(name));
  badge.style.backgroundColor = nameColour(name);
  badge.setAttribute("aria-hidden", "true");
  return badge;
}

function tile(app) {
  const link = element("a", "tile");
  if (app.appUrl && app.appUrl !== "none") link.href = app.appUrl;
  const name = typeof app.name === "string" ? app.name : "";
  if (app.appIcon && app.appIcon !== "none") {
    const icon = element("img", "tile-icon");
    icon.alt = "";
    // An icon that does not load gives way to the initials.
    icon.addEventListener("error", () => icon.replaceWith(initialsBadge(name)), { once: true });
    icon.src = app.appIcon;
    link.append(icon);
  } else {
    link.append(initialsBadge(name));
  }
  link.append(element("span", "tile-name", name));
  return link;
}

// The list the tiles show; they are made anew only when it changes, so that a refresh does not
// take a tile from under a finger that is pressing it.
let shownApps = null;

async function refreshApps() {
  try {
    const { apps } = await getJson("/apps");
    deviceName.textContent = apps.deviceName;
    const visible = apps.list.filter((app) => app.isVisible === true);
    const listed = JSON.stringify(visible);
    if (listed !== shownApps) {
      tiles.replaceChildren(...visible.map(tile));
      shownApps = listed;
    }
    tiles.hidden = visible.length === 0;
    empty.hidden = visible.length > 0;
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
