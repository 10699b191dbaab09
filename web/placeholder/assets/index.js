// Stand-in page until the real interface is built: shows that the page loads under its
// policy and that the command bridge answers.
const root = document.getElementById('root');

const heading = document.createElement('h1');
heading.textContent = 'Veldramart Uploader';
const line = document.createElement('p');
line.textContent = 'The interface is on its way.';
const status = document.createElement('p');
status.className = 'status';
status.textContent = 'Asking the program…';
root.append(heading, line, status);

window.vd
  .invoke('subject_list')
  .then((names) => {
    status.textContent = `The program answers: ${names.length} subjects.`;
  })
  .catch((error) => {
    status.textContent = `The program did not answer: ${error}`;
  });
