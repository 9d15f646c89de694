// Calls of the server's JSON API. Every failure becomes an ApiError whose
// message is a Danish sentence fit to show next to the control that failed.

export class ApiError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

async function call(method, route, body) {
  const init = { method, headers: {}, cache: "no-store" };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch("/api/" + route, init);
  } catch {
    throw new ApiError("Ingen forbindelse til Vardeen-serveren. Kører programmet stadig?");
  }
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) throw new ApiError(errorText(res.status, data), res.status);
  return data;
}

export function errorText(status, data) {
  const said = data && typeof data.error === "string" && data.error ? data.error : "";
  if (status === 401) return "Adgangskoden mangler eller er forkert. Genindlæs siden og log ind igen.";
  if (status === 403) return said || "Serveren afviste forespørgslen (ingen adgang).";
  if (said) return status >= 500 ? "Serveren meldte en fejl: " + said : said;
  if (status === 0) return "Ingen forbindelse til Vardeen-serveren.";
  return "Serveren svarede med status " + status + ".";
}

export const api = {
  state: () => call("GET", "state"),
  events: (since) => call("GET", "events?since=" + encodeURIComponent(since)),
  check: (name) => call("GET", "check?name=" + encodeURIComponent(name)),
  settings: (values) => call("POST", "settings", values),
  image: (name, values) => call("POST", "images/" + encodeURIComponent(name), values),
  remove: (name) => call("DELETE", "images/" + encodeURIComponent(name)),
  binaries: () => call("POST", "binaries"),
  share: () => call("POST", "smb/share"),
};

// The public boot menu, exactly as a client's iPXE gets it.
export async function menuText() {
  let res;
  try {
    res = await fetch("/menu.ipxe", { cache: "no-store" });
  } catch {
    throw new ApiError("Ingen forbindelse til Vardeen-serveren.");
  }
  if (!res.ok) throw new ApiError("Bootmenuen kunne ikke hentes (status " + res.status + ").", res.status);
  return res.text();
}
