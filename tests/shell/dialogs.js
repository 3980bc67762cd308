// Runs inside the page of the real program (QUILLET_SMOKE hook) as the body
// of an async function; dialogs.sh puts page_kit.js and `const FIX = {...}`
// in front of it.
// Asks for FIX.commands' dialogs one after another (dialogs.sh answers each
// through the keyboard) and checks the answers against FIX.answers.
const B = window.__QUILLET__;
const answers = [];
for (const command of FIX.commands) {
  answers.push(await B.invoke(command, {}).catch((e) => "error: " + e));
}
details.answers = answers;
if (JSON.stringify(answers) !== JSON.stringify(FIX.answers)) failures.push({ name: "answers", actual: answers, expected: FIX.answers });
return { failures, details };
