// The Sharing panel's tab strip, the Schedule, Earnings, Workspaces and Manage panels, and the header
// and footer controls, mounted on the shared page script (sharing-core.mjs).
export {};
